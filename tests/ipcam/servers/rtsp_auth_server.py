#!/usr/bin/env python3
"""An RTSP/1.0 server on 127.0.0.1 that demands authentication on every request: Basic
(RFC 7617), Digest (RFC 7616: MD5 or MD5-sess, qop "auth" or none, an optional opaque) or
both offered at once (Basic named first). Standard library only.

It serves one stream: OPTIONS, DESCRIBE (a video and an audio section, Content-Base
rtsp://127.0.0.1:P/stream/), SETUP of stream/track1 and stream/track2 (Session
"4711;timeout=60"), PLAY and TEARDOWN. A request without a valid answer gets "401
Unauthorized" with the challenge(s) and a short body (then, with --close-on-401, the
connection is closed). Report lines (see peer_io):
  req <METHOD> <uri> cseq=<n> auth=<none|basic|digest|...> verdict=<ok ...|bad:reason|challenge>
      userinfo=<yes|no> session=<Session header or ->
"""
import argparse

from auth_check import add_challenge_arguments, challenges_from
from peer_io import Reader, first, report, serve

ARGS = None
AUTH = None
SESSION = '4711'


def send(conn, status, cseq, lines=(), body=b''):
    text = 'RTSP/1.0 %s\r\nCSeq: %s\r\n' % (status, cseq)
    for line in lines:
        text += line + '\r\n'
    if body:
        text += 'Content-Length: %d\r\n' % len(body)
    conn.sendall((text + '\r\n').encode('utf-8') + body)


def challenges():
    if ARGS.scheme == 'basic':
        return ['WWW-Authenticate: ' + AUTH.basic_challenge()]
    if ARGS.scheme == 'digest':
        return ['WWW-Authenticate: ' + AUTH.digest_challenge()]
    return ['WWW-Authenticate: ' + AUTH.basic_challenge(), 'WWW-Authenticate: ' + AUTH.digest_challenge()]


def answer(conn, port, method, uri, cseq, headers):
    base = 'rtsp://127.0.0.1:%d/stream/' % port
    if method == 'OPTIONS':
        send(conn, '200 OK', cseq, ['Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN'])
    elif method == 'DESCRIBE':
        sdp = ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=auth test\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n'
               'm=video 0 RTP/AVP 26\r\na=control:track1\r\n'
               'm=audio 0 RTP/AVP 0\r\na=control:track2\r\n').encode()
        send(conn, '200 OK', cseq, ['Content-Base: ' + base, 'Content-Type: application/sdp'], sdp)
    elif method == 'SETUP':
        if uri not in (base + 'track1', base + 'track2'):
            send(conn, '404 Not Found', cseq)
            return
        transport = first(headers, 'transport')
        client = transport.split('client_port=', 1)[1].split(';')[0] if 'client_port=' in transport else '0-1'
        send(conn, '200 OK', cseq, ['Transport: RTP/AVP;unicast;client_port=%s;server_port=6000-6001' % client,
                                    'Session: %s;timeout=60' % SESSION])
    elif method in ('PLAY', 'TEARDOWN'):
        if first(headers, 'session') != SESSION:
            send(conn, '454 Session Not Found', cseq)
            return
        send(conn, '200 OK', cseq, ['Session: ' + SESSION])
    else:
        send(conn, '501 Not Implemented', cseq)


def accepted_scheme(value):
    scheme = value.split(' ', 1)[0].lower()
    return ARGS.scheme == 'both' or scheme == ARGS.scheme


def handle(conn, port):
    reader = Reader(conn, 10.0)
    for _ in range(1000):
        got = reader.head()
        if got is None:
            return
        line, headers, _raw = got
        if line == 'REPORT':
            report('end')
            return
        parts = line.split(' ')
        if len(parts) != 3 or parts[2] != 'RTSP/1.0':
            report('bad-request %s' % line)
            return
        method, uri = parts[0], parts[1]
        cseq = first(headers, 'cseq', '-')
        length = int(first(headers, 'content-length', '0') or '0')
        if length and reader.body(length) is None:
            return
        value = first(headers, 'authorization')
        authority = uri.split('://', 1)[1].split('/', 1)[0] if '://' in uri else ''
        userinfo = 'yes' if '@' in authority else 'no'
        if not value:
            auth, verdict, ok = 'none', 'challenge', False
        else:
            auth = value.split(' ', 1)[0].lower()
            if not accepted_scheme(value):
                ok, why = False, 'scheme-not-offered'
            else:
                ok, why = AUTH.check(value, method, uri)
            verdict = 'ok ' + why if ok else 'bad:' + why
        report('req %s %s cseq=%s auth=%s verdict=%s userinfo=%s session=%s' % (
            method, uri, cseq, auth, verdict, userinfo, first(headers, 'session', '-')))
        if ok:
            answer(conn, port, method, uri, cseq, headers)
        else:
            send(conn, '401 Unauthorized', cseq, challenges(), b'Unauthorized')
            if ARGS.close_on_401:
                return


def main():
    global ARGS, AUTH
    parser = argparse.ArgumentParser()
    parser.add_argument('--scheme', choices=('basic', 'digest', 'both'), required=True)
    add_challenge_arguments(parser, 'camera')
    parser.add_argument('--close-on-401', action='store_true', help='close the connection after a 401')
    ARGS = parser.parse_args()
    AUTH = challenges_from(ARGS)
    serve(handle, ARGS.lifetime)


if __name__ == '__main__':
    main()
