#!/usr/bin/env python3
"""An HTTP MJPEG camera on 127.0.0.1 for the stream-worker tests. Standard library only.

Serves the JPEG files of --frames (sorted by name) as a multipart/x-mixed-replace stream at
--fps, optionally behind Basic or Digest authentication (--auth, --user, --password), or behind
a login in the query (--auth query: the query must be exactly "user=<u>&pwd=<p>", whose
percent-decoded values equal --user and --password, else 403). The path picks the behaviour:
  /video.mjpg     parts with Content-Length, frames looping until the client goes
  /nolength.mjpg  parts without Content-Length (the client finds the boundaries)
  /bad.mjpg       first connection: a good frame, junk between parts, a part whose image
                  says 65535x65535, a part whose image has no end, good frames, then a part
                  claiming more bytes than any image may have, reset in its middle;
                  later connections: /video.mjpg
  /stall.mjpg     three frames, then silence with the connection open
  /close.mjpg     the response header, then the connection is closed
  /still/<n>      frame n as one image/jpeg response (Content-Length)
  anything else   404 (Connection: close)
Report lines (peer_io): "request <n> <path> auth=<ok|none|bad:reason>" per request.
For --auth query the reason names what differed, never the values.
"""
import argparse
import glob
import os
import socket
import struct
import time
from urllib.parse import unquote_to_bytes

from auth_check import Challenges
from peer_io import Reader, first, report, serve

ARGS = None
AUTH = None
FRAMES = []
COUNTER = [0]
BOUNDARY = 'camframe'
HUGE_CLAIM = 40 * 1024 * 1024


def part(jpeg, with_length=True):
    head = '--%s\r\nContent-Type: image/jpeg\r\n' % BOUNDARY
    if with_length:
        head += 'Content-Length: %d\r\n' % len(jpeg)
    return head.encode() + b'\r\n' + jpeg + b'\r\n'


def huge_sized(jpeg):
    """The frame with every start-of-frame size set to 65535x65535."""
    out = bytearray(jpeg)
    i = 2
    while i + 9 < len(out):
        if out[i] != 0xFF:
            break
        marker = out[i + 1]
        length = struct.unpack('>H', out[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            out[i + 5:i + 9] = b'\xff\xff\xff\xff'
        if marker == 0xDA:
            break
        i += 2 + length
    return bytes(out)


def stream_head():
    return ('HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=%s\r\n'
            'Cache-Control: no-cache\r\nConnection: close\r\n\r\n' % BOUNDARY).encode()


def pace(start, n):
    wait = start + n / ARGS.fps - time.monotonic()
    if wait > 0:
        time.sleep(wait)


def serve_frames(conn, with_length, limit=None):
    start = time.monotonic()
    for n in range(10 ** 7):
        if limit is not None and n >= limit:
            return
        conn.sendall(part(FRAMES[n % len(FRAMES)], with_length))
        pace(start, n + 1)


def serve_bad(conn):
    good = FRAMES[0]
    conn.sendall(part(good))
    # Junk between parts, with start-of-image markers in it.
    conn.sendall((b'\xff\xd8garbage\xff\xd9' * 4096) + b'\r\n')
    conn.sendall(part(FRAMES[1 % len(FRAMES)]))
    conn.sendall(part(huge_sized(good)))
    # A part whose image never ends (no end marker), cut by the next boundary.
    conn.sendall(part(good[:len(good) // 2], with_length=False))
    for i in range(3):
        conn.sendall(part(FRAMES[(2 + i) % len(FRAMES)]))
        time.sleep(1.0 / ARGS.fps)
    # A part that claims more than any image may have, reset after a few of its bytes.
    conn.sendall(('--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n'
                  % (BOUNDARY, HUGE_CLAIM)).encode() + good[:len(good) // 3] + b'\x00' * 300000)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))


def query_verdict(target):
    """'ok' when the target's query is exactly user=--user and pwd=--password, decoded."""
    if '?' not in target:
        return 'bad:no-query'
    fields = target.split('?', 1)[1].split('&')
    names = [f.split('=', 1)[0] for f in fields]
    if names != ['user', 'pwd'] or any('=' not in f for f in fields):
        return 'bad:parameters=%d' % len(fields)
    user, pwd = (unquote_to_bytes(f.split('=', 1)[1]) for f in fields)
    if user != os.fsencode(ARGS.user):
        return 'bad:user'
    if pwd != os.fsencode(ARGS.password):
        return 'bad:password'
    return 'ok'


def handle(conn, _port):
    reader = Reader(conn, 10.0)
    head = reader.head()
    if head is None:
        return
    line, headers, _raw = head
    parts = line.split(' ')
    target = parts[1] if len(parts) > 1 else '/'
    path = target.split('?', 1)[0]
    COUNTER[0] += 1
    number = COUNTER[0]
    verdict = 'none'
    if ARGS.auth == 'query':
        verdict = query_verdict(target)
        if verdict != 'ok':
            report('request %d %s auth=%s' % (number, path, verdict))
            body = b'login refused'
            conn.sendall(('HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\nConnection: close\r\n\r\n'
                          % len(body)).encode() + body)
            return
    elif AUTH is not None:
        answer = first(headers, 'authorization')
        ok, why = AUTH.check(answer, 'GET', target) if answer else (False, 'none')
        verdict = 'ok' if ok else 'bad:' + why
        if not ok:
            challenge = AUTH.digest_challenge() if ARGS.auth == 'digest' else AUTH.basic_challenge()
            report('request %d %s auth=%s' % (number, path, verdict))
            body = b'authorization required'
            conn.sendall(('HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\n'
                          'Content-Length: %d\r\nConnection: close\r\n\r\n'
                          % (challenge, len(body))).encode() + body)
            return
    report('request %d %s auth=%s' % (number, path, verdict))
    if path == '/video.mjpg' or (path == '/bad.mjpg' and number > 1):
        conn.sendall(stream_head())
        serve_frames(conn, True)
    elif path == '/nolength.mjpg':
        conn.sendall(stream_head())
        serve_frames(conn, False)
    elif path == '/bad.mjpg':
        conn.sendall(stream_head())
        serve_bad(conn)
    elif path == '/stall.mjpg':
        conn.sendall(stream_head())
        serve_frames(conn, True, 3)
        time.sleep(ARGS.stall)
    elif path == '/close.mjpg':
        conn.sendall(stream_head())
    elif path.startswith('/still/') and path[7:].isdigit() and int(path[7:]) < len(FRAMES):
        jpeg = FRAMES[int(path[7:])]
        conn.sendall(('HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n'
                      'Connection: close\r\n\r\n' % len(jpeg)).encode() + jpeg)
    else:
        body = b'not found'
        conn.sendall(('HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\nConnection: close\r\n\r\n'
                      % len(body)).encode() + body)


def main():
    global ARGS, AUTH
    parser = argparse.ArgumentParser()
    parser.add_argument('--frames', required=True)
    parser.add_argument('--fps', type=float, default=25.0)
    parser.add_argument('--auth', choices=['none', 'basic', 'digest', 'query'], default='none')
    parser.add_argument('--user', default='')
    parser.add_argument('--password', default='')
    parser.add_argument('--stall', type=float, default=20.0)
    parser.add_argument('--lifetime', type=float, default=90.0)
    ARGS = parser.parse_args()
    for name in sorted(glob.glob(os.path.join(ARGS.frames, '*.jpg'))):
        with open(name, 'rb') as f:
            FRAMES.append(f.read())
    if not FRAMES:
        raise SystemExit('no frames in ' + ARGS.frames)
    if ARGS.auth in ('basic', 'digest'):
        AUTH = Challenges(ARGS.user, ARGS.password, 'camera')
    serve(handle, ARGS.lifetime)


if __name__ == '__main__':
    main()
