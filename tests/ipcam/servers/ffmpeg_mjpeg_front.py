#!/usr/bin/env python3
"""A camera known only by one MJPEG stream URL, whose stream is ffmpeg's own mpjpeg HTTP server
(standard library only, on 127.0.0.1). ffmpeg's "-listen 1" serves one client on any path and
then ends, so this front takes the requests: a HEAD (the reachability check) gets 200 without a
body and any other path 404, both answered here; a GET of --path starts a fresh ffmpeg on a port
this front picked, waits (reading /proc/net/tcp, without connecting) until ffmpeg listens, sends
it the request and relays its answer and stream bytes unchanged until either side closes.
Prints "port <n>" once it listens, then one line per request:
  request method=<m> path=<p> answer=<head|404|relay> [bytes=<n relayed from ffmpeg>]
Usage: ffmpeg_mjpeg_front.py --path /img/mjpeg.cgi [--lifetime 60]. Ends after --lifetime
seconds or on SIGTERM (ending any ffmpeg it started)."""
import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_io import Reader, report, serve  # noqa: E402

LISTEN_STATE = '0A'
CHILDREN = []
CHILDREN_LOCK = threading.Lock()


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    """Whether a socket listens on 127.0.0.1:port (read from the kernel, no connection made)."""
    want = '0100007F:%04X' % port
    try:
        with open('/proc/net/tcp') as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if len(fields) > 3 and fields[1] == want and fields[3] == LISTEN_STATE:
                    return True
    except OSError:
        pass
    return False


def start_ffmpeg(port):
    command = ['ffmpeg', '-nostdin', '-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i',
               'testsrc2=size=160x120:rate=10', '-t', '30', '-c:v', 'mjpeg', '-q:v', '5', '-f', 'mpjpeg',
               '-listen', '1', 'http://127.0.0.1:%d/' % port]
    # Its complaints when the client goes (a broken pipe) are the expected end, not news.
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with CHILDREN_LOCK:
        CHILDREN.append(child)
    return child


def stop(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(timeout=5)
    with CHILDREN_LOCK:
        if child in CHILDREN:
            CHILDREN.remove(child)


def relay(conn, head):
    """Starts ffmpeg, hands it the request and copies what it sends to conn; the byte count
    relayed, or -1 when ffmpeg did not come up."""
    port = free_port()
    child = start_ffmpeg(port)
    total = -1
    try:
        deadline = time.monotonic() + 10
        for _ in range(1000):
            if listening(port) or child.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        if not listening(port):
            return -1
        upstream = socket.create_connection(('127.0.0.1', port), timeout=10)
        try:
            upstream.sendall(head)
            total = 0
            conn.settimeout(10)
            # Bounded by ffmpeg's own end (-t 30) and the time-outs.
            for _ in range(1000000):
                try:
                    chunk = upstream.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                try:
                    conn.sendall(chunk)
                except OSError:
                    break
                total += len(chunk)
        finally:
            upstream.close()
    finally:
        stop(child)
    return total


def handle(conn, path):
    got = Reader(conn, 10).head()
    if got is None:
        return
    line, _headers, raw = got
    parts = line.split(' ')
    method = parts[0] if parts else ''
    target = parts[1] if len(parts) > 1 else ''
    if method == 'HEAD':
        conn.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        report('request method=%s path=%s answer=head' % (method, target))
    elif method == 'GET' and target == path:
        total = relay(conn, (raw + '\r\n\r\n').encode('utf-8'))
        report('request method=%s path=%s answer=relay bytes=%d' % (method, target, total))
    else:
        body = b'404 Not Found'
        conn.sendall(b'HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n'
                     b'Connection: close\r\n\r\n%s' % (len(body), body))
        report('request method=%s path=%s answer=404' % (method, target))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--path', required=True)
    parser.add_argument('--lifetime', type=float, default=60)
    args = parser.parse_args()

    def end(*_):
        with CHILDREN_LOCK:
            children = list(CHILDREN)
        for child in children:
            stop(child)
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    serve(lambda conn, _port: handle(conn, args.path), args.lifetime)


if __name__ == '__main__':
    main()
