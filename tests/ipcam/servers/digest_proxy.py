#!/usr/bin/env python3
"""A CONNECT proxy on 127.0.0.1 that demands Digest proxy authentication (RFC 7616: MD5 or
MD5-sess, qop "auth" or none, an optional opaque). Standard library only.

It answers a CONNECT without a valid Proxy-Authorization with "407 Proxy Authentication
Required" and a fresh challenge, checks the answer itself from the challenge it sent, and
after a valid one replies 200 and serves the tunnelled HTTP requests itself (body
"tunnelled"; with --close-tunnel one request, then the tunnel is closed). Report lines (see peer_io):
  connect <authority> auth=<none|digest|basic|...> verdict=<ok ...|bad:reason|challenge>
  tunnel <request line> proxy-auth=<yes|no> host=<Host header>
"""
import argparse

from auth_check import add_challenge_arguments, challenges_from
from peer_io import Reader, first, report, serve

ARGS = None
AUTH = None


def send(conn, text, body=b''):
    conn.sendall(text.encode('utf-8') + body)


def challenge(conn, keep_open):
    body = b'proxy authentication required'
    send(conn, 'HTTP/1.1 407 Proxy Authentication Required\r\n'
               'Proxy-Authenticate: %s\r\n'
               'Content-Type: text/plain\r\n'
               'Content-Length: %d\r\n'
               '%s\r\n' % (AUTH.digest_challenge(), len(body),
                           '' if keep_open else 'Connection: close\r\n'), body)


def tunnel(reader, conn, close):
    for _ in range(1000):
        got = reader.head()
        if got is None:
            return
        line, headers, _raw = got
        report('tunnel %s proxy-auth=%s host=%s' % (
            line, 'yes' if 'proxy-authorization' in headers else 'no', first(headers, 'host')))
        length = int(first(headers, 'content-length', '0') or '0')
        if length and reader.body(length) is None:
            return
        body = b'tunnelled'
        send(conn, 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n'
                   'Connection: %s\r\n\r\n' % (len(body), 'close' if close else 'Keep-Alive'), body)
        if close:
            return


def handle(conn, _port):
    reader = Reader(conn, 10.0)
    for _ in range(100):
        got = reader.head()
        if got is None:
            return
        line, headers, _raw = got
        if line == 'REPORT':
            report('end')
            return
        parts = line.split(' ')
        if len(parts) != 3 or parts[0] != 'CONNECT':
            report('bad-request %s' % line)
            send(conn, 'HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
            return
        authority = parts[1]
        answer = first(headers, 'proxy-authorization')
        if not answer:
            report('connect %s auth=none verdict=challenge' % authority)
            challenge(conn, ARGS.keep_open)
        else:
            ok, why = AUTH.check(answer, 'CONNECT', authority)
            scheme = answer.split(' ', 1)[0].lower()
            report('connect %s auth=%s verdict=%s' % (authority, scheme, 'ok ' + why if ok else 'bad:' + why))
            if ok:
                send(conn, 'HTTP/1.1 200 Connection established\r\n\r\n')
                tunnel(reader, conn, ARGS.close_tunnel)
                return
            challenge(conn, ARGS.keep_open)
        if not ARGS.keep_open:
            return


def main():
    global ARGS, AUTH
    parser = argparse.ArgumentParser()
    add_challenge_arguments(parser, 'proxy')
    parser.add_argument('--keep-open', action='store_true', help='keep the connection after a 407')
    parser.add_argument('--close-tunnel', action='store_true', help='close the tunnel after one answer')
    ARGS = parser.parse_args()
    AUTH = challenges_from(ARGS)
    serve(handle, ARGS.lifetime)


if __name__ == '__main__':
    main()
