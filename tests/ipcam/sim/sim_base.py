"""Common machinery of the simulated IP cameras: an HTTP/1.1 server on a loopback address
(standard library only), accounts at every access level, the three login forms the cameras
use (credentials in the query, Basic, Digest with MD5 and qop "auth"), request reports on
standard output, and the misbehaviours the bad-reply tests ask for.

Report protocol (the one of tests/ipcam/servers/peer_io.py): the camera prints "port P"
first, then one line per request, printed before it answers:
  request n=<n> method=<GET|HEAD> target=<request target as received> user=<name|-> \
      level=<level of the request's account> status=<reply status> inflight=<requests in \
      progress, this one included> [dup=<names given twice in the query>] [bad=<mode>]
A connection whose first line is "REPORT" makes it print "max_inflight <n>" and then "end".
The camera ends itself after --lifetime seconds.
"""
import argparse
import base64
import binascii
import hashlib
import json
import os
import random
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, unquote_plus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'servers'))
from auth_check import md5_hex, parse_params, quote  # noqa: E402

PRINT_LOCK = threading.Lock()

NONE, PRESENT, VISITOR, OPERATOR, ADMIN = range(5)
LEVEL_NAMES = ['none', 'present', 'visitor', 'operator', 'admin']
LEVEL_BY_NAME = {name: i for i, name in enumerate(LEVEL_NAMES)}

# One small JPEG (16x16, blue) served by every stream and snapshot path.
JPEG = base64.b64decode(
    '/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgUFBcUFxsbGxsbGyAeICEhISAgICAhISEkJCQq'
    'KiokJCQhISQkKCgqKi4vLisrKisvLzIyMjw8OTlGRkhWVmf/xABMAAEBAAAAAAAAAAAAAAAAAAAABwEBAQAAAAAAAAAAAAAA'
    'AAAABQcQAQAAAAAAAAAAAAAAAAAAAAARAQAAAAAAAAAAAAAAAAAAAAD/wAARCAAQABADASIAAhEAAxEA/9oADAMBAAIRAxEA'
    'PwCOAL+Lf//Z')

LOGIN_PAGE = ('<html><head><title>Login</title></head><body><form method="post" action="/login">'
              '<input name="user"><input name="password" type="password"></form></body></html>')

BAD_MODES = ('missing-keys', 'huge-value', 'abc', 'random', 'truncated', 'login-page', 'oversize',
             'stall', 'short')


def report(line):
    with PRINT_LOCK:
        sys.stdout.write(line + '\n')
        sys.stdout.flush()


class Account:
    def __init__(self, name, password, level):
        self.name, self.password, self.level = name, password, level


def default_accounts():
    return [Account('admin', 'admin-pw', ADMIN), Account('operator', 'oper-pw', OPERATOR),
            Account('visitor', 'visit-pw', VISITOR), Account('present', 'pres-pw', PRESENT)]


class Query:
    """The parameters of a query in order; a name given twice keeps its first value (the
    cameras read the first), and the repeated names are remembered for the report."""

    def __init__(self, text):
        self.pairs, self.values, self.dups = [], {}, []
        for item in text.split('&') if text else []:
            name, sep, value = item.partition('=')
            name, value = unquote_plus(name), unquote_plus(value)
            self.pairs.append((name, value if sep else None))
            if name in self.values:
                if name not in self.dups:
                    self.dups.append(name)
            else:
                self.values[name] = value if sep else None

    def get(self, name, default=''):
        value = self.values.get(name)
        return default if value is None else value

    def has(self, name):
        return name in self.values


class Reply:
    def __init__(self, status=200, body=b'', content_type='text/plain', headers=None, stream=None):
        self.status, self.content_type = status, content_type
        self.body = body.encode('utf-8') if isinstance(body, str) else body
        self.headers = headers or []
        self.stream = stream  # frames of a multipart MJPEG stream, served instead of body


class Route:
    """level: the lowest account level the path serves (NONE: anyone). data: whether the
    reply carries values (the misbehaviours apply to these)."""

    def __init__(self, level, handler, data=True):
        self.level, self.handler, self.data = level, handler, data


class Camera:
    """One simulated camera. A subclass sets auth ('query', 'basic' or 'digest'), realm and
    its routes (path -> Route) and answers refused requests in its own way."""
    auth = 'basic'
    realm = 'camera'

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.accounts = default_accounts()
        if args.users:
            self.accounts = [Account(u['name'], u['password'], LEVEL_BY_NAME[u['level']])
                             for u in json.loads(args.users)]
        self.nonces = {}
        self.routes = {}

    # -- accounts ---------------------------------------------------------------------------
    def account(self, name, password):
        with self.lock:
            for a in self.accounts:
                if a.name == name and a.password == password:
                    return a
        return None

    def query_login(self, path, query):
        """(name, password) a query-login camera takes from this request."""
        return query.get('user'), query.get('pwd')

    def new_nonce(self):
        nonce = binascii.hexlify(os.urandom(16)).decode()
        with self.lock:
            self.nonces[nonce] = 0
        return nonce

    def challenge(self):
        if self.auth == 'digest':
            return 'Digest realm=%s, qop="auth", nonce=%s, algorithm=MD5' % (quote(self.realm),
                                                                            quote(self.new_nonce()))
        return 'Basic realm=' + quote(self.realm)

    def header_login(self, value, method, target):
        """The account an Authorization line names, or None."""
        scheme, _, rest = value.strip().partition(' ')
        if self.auth == 'basic' and scheme.lower() == 'basic':
            try:
                decoded = base64.b64decode(rest.strip(), validate=True).decode('utf-8')
            except (binascii.Error, UnicodeDecodeError):
                return None
            name, sep, password = decoded.partition(':')
            return self.account(name, password) if sep else None
        if self.auth != 'digest' or scheme.lower() != 'digest':
            return None
        p = parse_params(rest)
        if p is None or any(k not in p for k in ('username', 'realm', 'nonce', 'uri', 'response')):
            return None
        if p['uri'][1] != target or p['realm'][1] != self.realm:
            return None
        if p.get('qop', ('', ''))[1] != 'auth' or p.get('algorithm', ('', 'MD5'))[1].upper() != 'MD5':
            return None
        nonce, nc_text, cnonce = p['nonce'][1], p.get('nc', ('', ''))[1], p.get('cnonce', ('', ''))[1]
        if len(nc_text) != 8 or not cnonce:
            return None
        try:
            nc = int(nc_text, 16)
        except ValueError:
            return None
        with self.lock:
            seen = self.nonces.get(nonce)
            candidates = [a for a in self.accounts if a.name == p['username'][1]]
        if seen is None or not candidates:
            return None
        for a in candidates:
            ha1 = md5_hex('%s:%s:%s' % (a.name, self.realm, a.password))
            ha2 = md5_hex('%s:%s' % (method, target))
            if p['response'][1] == md5_hex('%s:%s:%s:%s:auth:%s' % (ha1, nonce, nc_text, cnonce, ha2)):
                with self.lock:
                    if nc <= self.nonces.get(nonce, 0):
                        return None  # a replayed count
                    self.nonces[nonce] = nc
                return a
        return None

    # -- replies ----------------------------------------------------------------------------
    def refuse(self, account, path, query):
        """The reply to a request whose account may not use the path."""
        if self.auth == 'query':
            return Reply(401, '<html><body>401 Unauthorized</body></html>', 'text/html')
        if account is None:
            return Reply(401, 'Unauthorized', headers=[('WWW-Authenticate', self.challenge())])
        return Reply(403, 'Forbidden')

    def not_found(self):
        return Reply(404, 'Not Found')

    def stream_reply(self):
        return Reply(200, content_type='multipart/x-mixed-replace; boundary=simframe',
                     stream=self.args.frames)

    def snapshot_reply(self):
        return Reply(200, JPEG, 'image/jpeg')

    def strip_keys(self, body):
        """A reply of this camera's form without the keys asked for (missing-keys)."""
        return 'status=ok\n'

    def abc_values(self, body):
        """Every number of the reply turned into "abc"."""
        out = []
        for line in body.split('\n'):
            name, sep, value = line.partition('=')
            if sep and value.strip().lstrip('-').isdigit():
                line = name + '=abc'
            out.append(line)
        return '\n'.join(out)

    def huge_value(self, body):
        name, sep, _value = body.partition('=')
        line_end = body.find('\n')
        rest = body[line_end:] if line_end >= 0 else ''
        return name + sep + 'A' * (10 * 1024 * 1024) + rest

    def oversize(self, body):
        pad = 'pad=' + 'x' * 1000 + '\n'
        return body + pad * 1600

    def misbehave(self, mode, reply):
        text = reply.body.decode('utf-8', 'replace')
        if mode == 'missing-keys':
            reply.body = self.strip_keys(text).encode()
        elif mode == 'huge-value':
            reply.body = self.huge_value(text).encode()
        elif mode == 'abc':
            reply.body = self.abc_values(text).encode()
        elif mode == 'random':
            reply.body = bytes(random.getrandbits(8) for _ in range(4096))
            reply.content_type = 'application/octet-stream'
        elif mode == 'truncated':
            reply.body = reply.body[:max(1, len(reply.body) // 2)]
        elif mode == 'login-page':
            reply.status, reply.body, reply.content_type = 200, LOGIN_PAGE.encode(), 'text/html'
        elif mode == 'oversize':
            reply.body = self.oversize(text).encode()
        return reply

    def handle(self, method, path, query, account):
        """(reply, level of the account used): routes the request."""
        route = self.routes.get(path)
        if route is None:
            return self.not_found(), route
        level = account.level if account else NONE
        if level < route.level:
            return self.refuse(account, path, query), route
        return route.handler(query, account), route


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # A client that goes mid-reply (a probe reading one block, an aborted request) is
        # normal here; anything else is printed.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'SimCam/1.0'
    sys_version = ''

    def log_message(self, *args):
        pass

    def parse_request(self):
        if self.raw_requestline.strip() == b'REPORT':
            state = self.server.state
            with state['lock']:
                peak = state['max_inflight']
            report('max_inflight %d' % peak)
            report('end')
            self.close_connection = True
            return False
        return super().parse_request()

    def do_GET(self):
        self.serve('GET')

    def do_HEAD(self):
        self.serve('HEAD')

    def serve(self, method):
        cam, state = self.server.camera, self.server.state
        with state['lock']:
            state['count'] += 1
            state['inflight'] += 1
            number, inflight = state['count'], state['inflight']
            state['max_inflight'] = max(state['max_inflight'], inflight)
        self.left = False
        try:
            self.answer(cam, state, method, number, inflight)
        finally:
            self.leave(state)

    def leave(self, state):
        """The request stops counting as in flight: called before the last part of a reply goes
        out, since a client may send its next request the moment it has read it."""
        if not self.left:
            self.left = True
            with state['lock']:
                state['inflight'] -= 1

    def answer(self, cam, state, method, number, inflight):
        target = self.path
        path, _, query_text = target.partition('?')
        path = unquote(path)
        query = Query(query_text)
        if cam.args.delay > 0 and method != 'HEAD':
            time.sleep(cam.args.delay / 1000.0)
        account = None
        if cam.auth == 'query':
            name, password = cam.query_login(path, query)
            account = cam.account(name, password)
        else:
            value = self.headers.get('Authorization')
            if value:
                account = cam.header_login(value, method, target)
        reply, route = cam.handle(method, path, query, account)
        bad = ''
        mode = cam.args.bad
        if mode and route is not None and route.data and reply.status == 200 and reply.stream is None \
                and (not cam.args.bad_path or cam.args.bad_path in target):
            with state['lock']:
                use = state['bad_left'] != 0
                if use and state['bad_left'] > 0:
                    state['bad_left'] -= 1
            if use:
                bad = ' bad=' + mode
                if mode not in ('stall', 'short'):
                    reply = cam.misbehave(mode, reply)
        line = 'request n=%d method=%s target=%s user=%s level=%s status=%d inflight=%d' % (
            number, method, target, account.name if account else '-',
            LEVEL_NAMES[account.level if account else NONE], reply.status, inflight)
        if query.dups:
            line += ' dup=' + ','.join(query.dups)
        report(line + bad)
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header('Content-Type', reply.content_type)
        if reply.stream is not None and method == 'GET':
            self.send_header('Connection', 'close')
            self.end_headers()
            self.close_connection = True
            self.send_stream(reply.stream)
            return
        self.send_header('Content-Length', str(len(reply.body)))
        if bad == ' bad=stall' and method != 'HEAD':
            self.end_headers()
            self.stall(cam.args.stall)
            return
        if bad == ' bad=short' and method != 'HEAD':
            # The whole length announced, half the body sent, then the connection closed.
            self.leave(state)
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(reply.body[:len(reply.body) // 2])
            except OSError:
                pass
            return
        # The headers go out with the reply's end (an empty body) or just before it.
        self.leave(state)
        self.end_headers()
        if method == 'HEAD':
            return
        try:
            self.wfile.write(reply.body)
        except OSError:
            self.close_connection = True

    def send_stream(self, frames):
        part = b'--simframe\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n' % len(JPEG)
        for _ in range(frames):
            try:
                self.wfile.write(part + JPEG + b'\r\n')
                self.wfile.flush()
            except OSError:
                return
            if self.closed_by_peer(0.04):
                return

    def closed_by_peer(self, wait):
        try:
            ready, _, _ = select.select([self.connection], [], [], wait)
            if ready:
                return self.connection.recv(1, socket.MSG_PEEK) == b''
        except OSError:
            return True
        return False

    def stall(self, seconds):
        """Sends nothing more until the client goes or the time is up."""
        deadline = time.monotonic() + seconds
        for _ in range(100000):
            left = deadline - time.monotonic()
            if left <= 0 or self.closed_by_peer(min(left, 0.2)):
                break
        self.close_connection = True


def arguments(kinds):
    parser = argparse.ArgumentParser(description='A simulated IP camera on a loopback address.')
    parser.add_argument('--kind', required=True, choices=sorted(kinds))
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--lifetime', type=float, default=120.0)
    parser.add_argument('--users', default='', help='JSON list of {"name","password","level"}')
    parser.add_argument('--bad', default='', choices=('',) + BAD_MODES)
    parser.add_argument('--bad-path', default='', help='only targets holding this text misbehave')
    parser.add_argument('--bad-count', type=int, default=-1, help='misbehave this often (-1: always)')
    parser.add_argument('--stall', type=float, default=20.0, help='seconds a stalled reply waits')
    parser.add_argument('--delay', type=float, default=0.0, help='milliseconds before each answer')
    parser.add_argument('--frames', type=int, default=50, help='frames of a stream reply')
    parser.add_argument('--model', default='DCS-930', help='D-Link: the product name')
    parser.add_argument('--dlink-style', default='st_device', choices=('st_device', 'getparam'))
    parser.add_argument('--no-mjpeg', action='store_true', help='CGI-proxy Foscam: no MJPEG stream')
    parser.add_argument('--mjpeg-path', default='', help='plain: the one path that streams')
    return parser.parse_args()


def run(kinds):
    args = arguments(kinds)
    camera = kinds[args.kind](args)
    server = Server((args.host, args.port), Handler)
    server.camera = camera
    server.state = {'lock': threading.Lock(), 'count': 0, 'inflight': 0, 'max_inflight': 0,
                    'bad_left': args.bad_count}
    report('port %d' % server.server_address[1])
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        os._exit(0)
