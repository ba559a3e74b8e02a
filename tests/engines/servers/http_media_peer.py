#!/usr/bin/env python3
"""HTTP peers for the media object's tests, on 127.0.0.1 and a port of their own.
Prints "port P", then one line per event as it happens, and "end" when done.

  refuse           answers every request with 401 and a Basic challenge; prints
                   "request auth=0|1 secret=0|1" (whether an Authorization header came and
                   whether it carried the password "secret") before each answer.
  stall FILE N     answers the first request with 200 and the first N bytes of FILE, prints
                   "stalled", then sends nothing more while holding the connection.
  silent           accepts connections and never answers; prints "accepted".

Every wait is bounded (30 s in all); the peer also ends when the test ends it."""
import base64
import socket
import sys
import time

LIMIT = 30.0


def read_request(conn, deadline):
    data = b''
    while b'\r\n\r\n' not in data and time.time() < deadline:
        conn.settimeout(max(0.05, deadline - time.time()))
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data.decode('latin-1')


def auth_of(request):
    for line in request.split('\r\n'):
        if line.lower().startswith('authorization:'):
            value = line.split(':', 1)[1].strip()
            if value.lower().startswith('basic '):
                try:
                    return base64.b64decode(value[6:]).decode('utf-8', 'replace')
                except Exception:
                    return '?'
            return value
    return None


def main():
    mode = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', 0))
    server.listen(8)
    print('port %d' % server.getsockname()[1], flush=True)
    deadline = time.time() + LIMIT
    held = []
    while time.time() < deadline:
        server.settimeout(max(0.05, deadline - time.time()))
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        if mode == 'silent':
            print('accepted', flush=True)
            held.append(conn)
            continue
        request = read_request(conn, deadline)
        if mode == 'refuse':
            auth = auth_of(request)
            print('request auth=%d secret=%d' % (auth is not None, auth is not None and 'secret' in auth), flush=True)
            body = b'no'
            conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm="cam"\r\n'
                         b'Content-Length: 2\r\nConnection: close\r\n\r\n' + body)
            conn.close()
        elif mode == 'stall':
            with open(sys.argv[2], 'rb') as f:
                data = f.read(int(sys.argv[3]))
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n' + data)
            print('stalled', flush=True)
            held.append(conn)
    print('end', flush=True)


if __name__ == '__main__':
    main()
