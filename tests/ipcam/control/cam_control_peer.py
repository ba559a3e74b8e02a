#!/usr/bin/env python3
"""A scripted IP-camera control peer on 127.0.0.1 for the command-channel tests. Standard
library only. Every request is answered on its own connection thread; the path picks the answer:
  /ok/...            200 "ok"
  /move/...          200 "ok" after --move-ms (a camera busy with the move)
  /refuse/...        403 (a command the user may not send)
  /missing/...       404
  /auth/...          200 behind Basic authentication (--user, --password), else 401
  /reply/<kind>      a canned settings reply (below)
  /jpeg/...          200 with bytes that start an image (FF D8), no "image/jpeg" anywhere
  /nojpeg/...        200 with a page saying "404 File Not Found"
  /parts/<kind>      200, a chunked multipart stream written in pieces 50 ms apart: "--frame"
                     alone first, then the part: jpeg (its header and FF D8 bytes), text (a
                     text part, then the end), endless (text parts, 2 s long)
  anything else      404
Reply kinds (key=value text, "var name=value;" lines, like a CGI camera):
  good      brightness 40, contrast 3, hue 7
  missing   only brightness
  huge      brightness, then a 10 MB value
  abc       brightness=abc
  random    random bytes (seeded)
  truncxml  an XML reply cut off inside an element
  xml       a whole XML reply
  login     a 200 HTML login page
  pastcap   a valid reply padded past 1 MiB
  stall     the header and half a line, then silence for --stall-s seconds
Report lines: "begin <ms> <path>" when a request arrived and "end <ms> <path> <status>" when its
answer was sent; <ms> counts from the peer's start. Credentials are never printed.
"""
import argparse
import base64
import random
import sys
import threading
import time

sys.path.insert(0, __import__('os').path.join(__import__('os').path.dirname(__file__), '..', 'servers'))
from peer_io import Reader, first, report, serve  # noqa: E402

ARGS = None
START = time.monotonic()


def now_ms():
    return int((time.monotonic() - START) * 1000)


def replies():
    good = b'var brightness=40;\nvar contrast=3;\nvar hue=7;\n'
    rnd = random.Random(7)
    return {
        'good': good,
        'missing': b'var brightness=40;\n',
        'huge': b'var brightness=40;\nvar hue=' + b'7' * (10 * 1024 * 1024) + b';\n',
        'abc': b'var brightness=abc;\nvar contrast=3;\n',
        'random': bytes(rnd.getrandbits(8) for _ in range(4096)),
        'truncxml': b'<CGI_Result><result>0</result><brightness>40</brightness><contrast>3',
        'xml': b'<CGI_Result><result>0</result><brightness>40</brightness><contrast>3</contrast></CGI_Result>',
        'login': b'<html><head><title>Login</title></head><body><form>User <input name=u>'
                 b'Password <input type=password name=p></form></body></html>',
        'pastcap': good + b'var pad=' + b'x' * 4000 + b';\n' * 1 + (b'var padn=' + b'y' * 4000 + b';\n') * 300,
    }


REPLIES = None


# The path of the request this handler thread answers, until its end line is reported.
CURRENT = threading.local()


def report_end(status):
    """The request's end line, once. Reported before the reply's last bytes go out: a client
    may send its next request the moment it has read this reply, and that request's begin line
    must not come first."""
    shown = getattr(CURRENT, 'shown', None)
    if shown is not None:
        CURRENT.shown = None
        report('end %d %s %d' % (now_ms(), shown, status))


def send(conn, status, body, ctype='text/plain', extra=''):
    reason = {200: 'OK', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found'}.get(status, 'X')
    head = 'HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n' % (
        status, reason, ctype, len(body), extra)
    report_end(status)
    conn.sendall(head.encode() + body)


def send_parts(conn, kind):
    """A multipart stream in chunks, each written on its own after a pause, the boundary line
    first (as ffmpeg's MJPEG server writes it)."""
    conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n'
                 b'Transfer-Encoding: chunked\r\n\r\n')
    if kind == 'jpeg':
        pieces = [b'--frame\r\n', b'Content-type: image/jpeg\r\nContent-length: 64\r\n\r\n\xff\xd8\xff\xe0' + bytes(60)]
    elif kind == 'text':
        pieces = [b'--frame\r\n', b'Content-type: text/plain\r\n\r\nno picture here\r\n']
    else:
        pieces = [b'--frame\r\n'] + [b'Content-type: text/plain\r\n\r\n' + b'x' * 1000 + b'\r\n--frame\r\n'] * 40
    try:
        for piece in pieces:
            conn.sendall(b'%x\r\n%s\r\n' % (len(piece), piece))
            time.sleep(0.05)
        conn.sendall(b'0\r\n\r\n')
    except OSError:
        pass  # the client had what it wanted


def authorised(headers):
    value = first(headers, 'authorization')
    if not value.lower().startswith('basic '):
        return False
    try:
        user, _, password = base64.b64decode(value[6:].strip()).decode().partition(':')
    except Exception:  # noqa: BLE001 - any undecodable header is a refusal
        return False
    return user == ARGS.user and password == ARGS.password


def handle(conn, _port):
    reader = Reader(conn, 10)
    for _ in range(100):
        got = reader.head()
        if got is None:
            return
        line, headers, _raw = got
        parts = line.split(' ')
        path = parts[1] if len(parts) > 1 else '/'
        shown = path.split('?')[0]
        report('begin %d %s' % (now_ms(), shown))
        CURRENT.shown = shown
        status = 200
        if path.startswith('/ok/'):
            send(conn, 200, b'ok\n')
        elif path.startswith('/move/'):
            time.sleep(ARGS.move_ms / 1000.0)
            send(conn, 200, b'ok\n')
        elif path.startswith('/jpeg/'):
            send(conn, 200, b'\xff\xd8\xff\xe0' + bytes(60), 'application/octet-stream')
        elif path.startswith('/nojpeg/'):
            send(conn, 200, b'<html>404 File Not Found</html>', 'text/html')
        elif path.startswith('/parts/'):
            send_parts(conn, shown[len('/parts/'):])
        elif path.startswith('/refuse/'):
            status = 403
            send(conn, 403, b'forbidden\n')
        elif path.startswith('/auth/'):
            if authorised(headers):
                send(conn, 200, b'ok\n')
            else:
                status = 401
                send(conn, 401, b'login\n', extra='WWW-Authenticate: Basic realm="cam"\r\n')
        elif path.startswith('/reply/'):
            kind = shown[len('/reply/'):]
            if kind == 'stall':
                body = b'var brightness=40;\nvar contr'
                head = 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n' % (len(body) * 4)
                report_end(200)
                conn.sendall(head.encode() + body)
                time.sleep(ARGS.stall_s)
                return
            body = REPLIES.get(kind)
            if body is None:
                status = 404
                send(conn, 404, b'404 Not Found\n')
            else:
                send(conn, 200, body, 'text/html' if kind == 'login' else 'text/plain')
        else:
            status = 404
            send(conn, 404, b'404 Not Found\n')
        report_end(status)
        return


def main():
    global ARGS, REPLIES
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=60)
    parser.add_argument('--move-ms', type=int, default=30)
    parser.add_argument('--stall-s', type=float, default=4)
    parser.add_argument('--user', default='admin')
    parser.add_argument('--password', default='pw')
    ARGS = parser.parse_args()
    REPLIES = replies()
    serve(handle, ARGS.lifetime)


if __name__ == '__main__':
    main()
