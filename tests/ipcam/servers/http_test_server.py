#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for the client tests, on 127.0.0.1.

Prints "PORT <n>" once it listens. Every request is appended to the log file as one JSON line
{"conn": <connection number>, "seq": <request number on that connection>, "raw": <base64 of
the request bytes>}. The path picks the behaviour (see handle()). It checks Basic and Digest
answers the way RFC 7617 and RFC 7616 say, with the user and password given on the command
line. Stops on SIGTERM.
"""
import argparse, base64, hashlib, json, os, random, signal, socket, socketserver, sys, threading, time
from urllib.parse import urlsplit, parse_qs

ARGS = None
LOG_LOCK = threading.Lock()
CONN_LOCK = threading.Lock()
CONN_COUNTER = [0]
NONCES = {}          # nonce -> highest nc seen
NONCE_LOCK = threading.Lock()
REALM_DIGEST = 'cam, "inc"'   # a comma and quotes inside the quoted realm


def md5(text):
    return hashlib.md5(text.encode('utf-8')).hexdigest()


def log_request(conn, seq, raw):
    if not ARGS.log:
        return
    with LOG_LOCK, open(ARGS.log, 'a') as f:
        f.write(json.dumps({'conn': conn, 'seq': seq, 'raw': base64.b64encode(raw).decode()}) + '\n')


def parse_auth_params(text):
    """name=value pairs of an Authorization header; quoted values may hold commas and escapes."""
    params, i, n = {}, 0, len(text)
    while i < n:
        while i < n and text[i] in ' ,\t':
            i += 1
        start = i
        while i < n and text[i] not in '= ,':
            i += 1
        name = text[start:i].strip().lower()
        while i < n and text[i] == ' ':
            i += 1
        if i >= n or text[i] != '=':
            continue
        i += 1
        while i < n and text[i] == ' ':
            i += 1
        if i < n and text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == '\\' and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            i += 1
            params[name] = ''.join(value)
        else:
            start = i
            while i < n and text[i] != ',':
                i += 1
            params[name] = text[start:i].strip()
    return params


def quote(value):
    return '"' + value.replace('\\', '\\\\').replace('"', '\\"') + '"'


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        with CONN_LOCK:
            CONN_COUNTER[0] += 1
            self.conn_id = CONN_COUNTER[0]
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b''
        self.seq = 0

    def read_request(self):
        while b'\r\n\r\n' not in self.pending:
            data = self.request.recv(65536)
            if not data:
                return None
            self.pending += data
            if len(self.pending) > 1 << 20:
                return None
        end = self.pending.index(b'\r\n\r\n') + 4
        head, self.pending = self.pending[:end], self.pending[end:]
        lines = head.decode('latin-1').split('\r\n')
        method, target, _ = (lines[0].split(' ') + ['', '', ''])[:3]
        headers = {}
        for line in lines[1:]:
            if ':' in line:
                k, v = line.split(':', 1)
                headers.setdefault(k.strip().lower(), v.strip())
        length = int(headers.get('content-length', '0') or 0)
        while len(self.pending) < length:
            data = self.request.recv(65536)
            if not data:
                return None
            self.pending += data
        self.pending = self.pending[length:]
        return head, method, target, headers

    def send(self, status, body=b'', headers=(), reason='OK', version='HTTP/1.1'):
        if isinstance(body, str):
            body = body.encode()
        out = '%s %d %s\r\n' % (version, status, reason)
        hs = list(headers)
        if version == 'HTTP/1.1':
            hs.append('Connection: Keep-Alive')
        if not any(h.lower().startswith('content-length') or h.lower().startswith('transfer-encoding') for h in hs):
            hs.append('Content-Length: %d' % len(body))
        out += ''.join(h + '\r\n' for h in hs) + '\r\n'
        self.request.sendall(out.encode('latin-1') + (b'' if self.method == 'HEAD' else body))

    def handle(self):
        while True:
            try:
                got = self.read_request()
            except (ConnectionError, OSError):
                return
            if got is None:
                return
            head, self.method, target, headers = got
            self.seq += 1
            log_request(self.conn_id, self.seq, head)
            try:
                keep = self.route(target, headers)
            except (ConnectionError, OSError):
                return
            if not keep:
                try:
                    self.request.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return

    # Each route returns whether the connection stays open.
    def route(self, target, headers):
        url = urlsplit(target)
        path, query = url.path, parse_qs(url.query)
        if path == '/basic':
            expected = 'Basic ' + base64.b64encode(('%s:%s' % (ARGS.user, ARGS.password)).encode()).decode()
            if headers.get('authorization') == expected:
                self.send(200, 'basic-ok')
            else:
                self.send(401, 'denied', ['WWW-Authenticate: Basic realm="cam"'], 'Unauthorized')
            return True
        if path == '/digest':
            return self.digest(target, query, headers)
        if path.startswith('/redir/'):
            n = int(path.rsplit('/', 1)[1])
            if n > 0:
                self.send(302, 'moved', ['Location: /redir/%d' % (n - 1)], 'Found')
            else:
                self.send(200, 'landed')
            return True
        if path == '/loopa':
            self.send(302, '', ['Location: /loopb'], 'Found')
            return True
        if path == '/loopb':
            self.send(302, '', ['Location: http://127.0.0.1:%d/loopa' % ARGS.port_value], 'Found')
            return True
        if path == '/dir/rel':
            self.send(302, '', ['Location: target'], 'Found')
            return True
        if path == '/dir/target':
            self.send(200, 'landed-rel')
            return True
        if path == '/otherhost':
            self.send(302, '', ['Location: http://localhost:%d/whoami' % ARGS.port_value], 'Found')
            return True
        if path == '/whoami':
            self.send(200, 'auth=' + headers.get('authorization', '-'))
            return True
        if path == '/ftp':
            self.send(302, '', ['Location: ftp://127.0.0.1/secret'], 'Found')
            return True
        if path == '/chunked':
            return self.chunked(query)
        if path == '/flaky':
            # The second request on a connection is met by a close, as a server whose
            # keep-alive time ran out does.
            self.flaky = getattr(self, 'flaky', 0) + 1
            if self.flaky >= 2:
                return False
            self.send(200, 'flaky-%d' % self.conn_id)
            return True
        if path == '/splitheader':
            reply = b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Long: ' + b'x' * 300 + b'\r\n\r\nsplit'
            for b in reply:
                self.request.sendall(bytes([b]))
                time.sleep(0.0005)
            return True
        if path == '/http10':
            self.send(200, 'old', [], version='HTTP/1.0')
            return False
        if path == '/busy':
            self.send(503, 'Too many connections', ['X-Reason: many connections'], 'Service Unavailable')
            return True
        if path == '/neverend':
            self.request.sendall(b'HTTP/1.1 200 OK\r\nX-Endless: ')
            deadline = time.time() + 30
            while time.time() < deadline:
                self.request.sendall(b'a' * 64)
                time.sleep(0.01)
            return False
        if path == '/hugeheader':
            self.request.sendall(b'HTTP/1.1 200 OK\r\n' + b'X-Fill: ' + b'y' * (200 * 1024) + b'\r\n\r\n')
            return False
        if path == '/lying':
            self.request.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789')
            return False
        if path == '/cut':
            # A body announced far longer than what comes before the close.
            self.request.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n01234')
            if 'late' in query:
                time.sleep(0.3)
            return False
        if path == '/overflow':
            self.request.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                                 b'FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc\r\n')
            time.sleep(3)
            return False
        if path == '/random':
            rng = random.Random(7)
            self.request.sendall(bytes(rng.randrange(256) for _ in range(4096)).replace(b'HTTP', b'xxxx'))
            time.sleep(3)
            return False
        if path == '/silent':
            time.sleep(5)
            return False
        self.send(200, 'hello')
        return True

    def digest(self, target, query, headers):
        algorithm = query.get('alg', ['MD5'])[0]
        qop = query.get('qop', ['auth'])[0]
        opaque = query.get('opaque', [''])[0]
        auth = headers.get('authorization', '')
        ok = False
        if auth.lower().startswith('digest '):
            p = parse_auth_params(auth[7:])
            nonce = p.get('nonce', '')
            with NONCE_LOCK:
                known = nonce in NONCES
            ok = known and p.get('username') == ARGS.user and p.get('realm') == REALM_DIGEST and \
                p.get('uri') == target and (not opaque or p.get('opaque') == opaque)
            if ok and algorithm.lower() != p.get('algorithm', 'MD5').lower():
                ok = False
            if ok:
                ha1 = md5('%s:%s:%s' % (ARGS.user, REALM_DIGEST, ARGS.password))
                if algorithm.lower() == 'md5-sess':
                    ha1 = md5('%s:%s:%s' % (ha1, nonce, p.get('cnonce', '')))
                ha2 = md5('%s:%s' % (self.method, target))
                if qop != 'none':
                    offered = [q.strip() for q in qop.split(',')]
                    nc_text = p.get('nc', '')
                    ok = p.get('qop') in offered and len(nc_text) == 8 and bool(p.get('cnonce'))
                    if ok:
                        nc = int(nc_text, 16)
                        with NONCE_LOCK:
                            ok = nc > NONCES[nonce]
                            if ok:
                                NONCES[nonce] = nc
                    expected = md5('%s:%s:%s:%s:%s:%s' % (ha1, nonce, nc_text, p.get('cnonce', ''), p.get('qop'), ha2))
                else:
                    ok = 'qop' not in p
                    expected = md5('%s:%s:%s' % (ha1, nonce, ha2))
                ok = ok and p.get('response') == expected
        if ok:
            self.send(200, 'digest-ok')
            return True
        nonce = os.urandom(12).hex()
        with NONCE_LOCK:
            NONCES[nonce] = 0
        challenge = 'Digest realm=%s, nonce="%s"' % (quote(REALM_DIGEST), nonce)
        if qop != 'none':
            challenge += ', qop="%s"' % qop
        if algorithm != 'MD5' or query.get('named', ['0'])[0] == '1':
            challenge += ', algorithm=%s' % algorithm
        if opaque:
            challenge += ', opaque="%s"' % opaque
        self.send(401, 'digest required', ['WWW-Authenticate: ' + challenge], 'Unauthorized')
        return True

    def chunked(self, query):
        body = query.get('body', ['Hello, chunked world!'])[0].encode()
        parts, i, sizes = [], 0, [1, 5, 2, 7, 100]
        k = 0
        while i < len(body):
            n = sizes[k % len(sizes)]
            k += 1
            piece = body[i:i + n]
            i += n
            ext = ';name=value' if k % 2 else ''
            parts.append(b'%x%s\r\n' % (len(piece), ext.encode()) + piece + b'\r\n')
        parts.append(b'0\r\nX-Trailer: t\r\n\r\n')
        head = b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
        data = b''.join(parts)
        if query.get('mode', [''])[0] == 'bytewise':
            self.request.sendall(head)
            for b in data:
                self.request.sendall(bytes([b]))
                time.sleep(0.0005)
        else:
            self.request.sendall(head + data)
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--log', default='')
    parser.add_argument('--user', default='admin')
    parser.add_argument('--password', default='secret')
    ARGS = parser.parse_args()
    server = Server(('127.0.0.1', 0), Handler)
    ARGS.port_value = server.server_address[1]
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    print('PORT %d' % ARGS.port_value, flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
