"""Checks of HTTP-style authentication answers for the test peers, written from RFC 7616
(Digest, MD5 and MD5-sess, qop "auth") and RFC 7617 (Basic). Standard library only.

A peer makes a Challenges object with the user and password it accepts and the challenge
parameters it sends, asks it for challenge texts and hands it every answer it receives; the
object computes the expected Digest response itself from what it sent and says why an
answer is refused. Passwords are never part of a verdict text.
"""
import base64
import binascii
import hashlib
import os
import threading


def md5_hex(text):
    return hashlib.md5(text.encode('utf-8')).hexdigest()


def parse_params(text):
    """The name=value pairs of a Digest answer (names lower-cased). Quoted values may hold
    commas and backslash escapes. Returns None when the text is malformed."""
    params, i, n = {}, 0, len(text)
    for _ in range(1000):
        while i < n and text[i] in ' \t,':
            i += 1
        if i >= n:
            return params
        start = i
        while i < n and text[i] not in '= \t,':
            i += 1
        name = text[start:i].lower()
        while i < n and text[i] in ' \t':
            i += 1
        if not name or i >= n or text[i] != '=':
            return None
        i += 1
        while i < n and text[i] in ' \t':
            i += 1
        if name in params:
            return None  # a parameter named twice
        if i < n and text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == '\\' and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            if i >= n:
                return None
            i += 1
            params[name] = ('"', ''.join(value))
        else:
            start = i
            while i < n and text[i] not in ', \t':
                i += 1
            params[name] = ('', text[start:i])
    return None


def quote(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


class Challenges:
    """Challenge state of one peer. algorithm: '' (none named), 'MD5' or 'MD5-sess'; qop: ''
    (none offered), 'auth' or a list such as 'auth,auth-int'; opaque: '' for none."""

    def __init__(self, user, password, realm, algorithm='', qop='auth', opaque=''):
        self.user, self.password, self.realm = user, password, realm
        self.algorithm, self.qop, self.opaque = algorithm, qop, opaque
        self.lock = threading.Lock()
        self.nonces = {}  # nonce -> highest nc seen (0 before the first answer)

    def new_nonce(self):
        nonce = binascii.hexlify(os.urandom(16)).decode()
        with self.lock:
            self.nonces[nonce] = 0
        return nonce

    def digest_challenge(self):
        parts = ['realm=' + quote(self.realm)]
        if self.qop:
            parts.append('qop=' + quote(self.qop))
        parts.append('nonce=' + quote(self.new_nonce()))
        if self.opaque:
            parts.append('opaque=' + quote(self.opaque))
        if self.algorithm:
            parts.append('algorithm=' + self.algorithm)
        return 'Digest ' + ', '.join(parts)

    def basic_challenge(self):
        return 'Basic realm=' + quote(self.realm)

    def check(self, header_value, method, uri):
        """(True, summary) for an answer this peer accepts, else (False, reason). header_value
        is the whole value of the Authorization or Proxy-Authorization line."""
        value = header_value.strip()
        scheme, _, rest = value.partition(' ')
        if scheme.lower() == 'basic':
            try:
                decoded = base64.b64decode(rest.strip(), validate=True).decode('utf-8')
            except (binascii.Error, UnicodeDecodeError):
                return False, 'basic-malformed'
            user, sep, password = decoded.partition(':')
            if not sep:
                return False, 'basic-no-colon'
            if user != self.user:
                return False, 'basic-user'
            if password != self.password:
                return False, 'basic-password'
            return True, 'scheme=basic'
        if scheme.lower() != 'digest':
            return False, 'scheme-' + scheme.lower()
        return self._check_digest(rest, method, uri)

    def _check_digest(self, text, method, uri):
        p = parse_params(text)
        if p is None:
            return False, 'digest-malformed'
        for name in ('username', 'realm', 'nonce', 'uri', 'response'):
            if name not in p:
                return False, 'missing-' + name
            if p[name][0] != '"':
                return False, 'unquoted-' + name
        if p['username'][1] != self.user:
            return False, 'username'
        if p['realm'][1] != self.realm:
            return False, 'realm'
        if p['uri'][1] != uri:
            return False, 'uri'
        nonce = p['nonce'][1]
        with self.lock:
            known = nonce in self.nonces
        if not known:
            return False, 'nonce-unknown'
        algorithm = p.get('algorithm', ('', 'MD5'))[1]
        if algorithm.lower() != (self.algorithm or 'MD5').lower():
            return False, 'algorithm'
        if self.opaque and p.get('opaque') != ('"', self.opaque):
            return False, 'opaque'
        ha1 = md5_hex('%s:%s:%s' % (self.user, self.realm, self.password))
        offered = [q.strip() for q in self.qop.split(',') if q.strip()]
        summary = 'scheme=digest'
        if offered:
            qop = p.get('qop', ('', ''))
            if qop[1] != 'auth' or 'auth' not in offered:
                return False, 'qop'
            if qop[0] == '"':
                return False, 'qop-quoted'
            nc_text = p.get('nc', ('', ''))[1]
            cnonce = p.get('cnonce', ('', ''))[1]
            if len(nc_text) != 8 or any(c not in '0123456789abcdefABCDEF' for c in nc_text):
                return False, 'nc-form'
            if p.get('cnonce', ('', ''))[0] != '"' or not cnonce:
                return False, 'cnonce'
            nc = int(nc_text, 16)
            if algorithm.lower() == 'md5-sess':
                ha1 = md5_hex('%s:%s:%s' % (ha1, nonce, cnonce))
            ha2 = md5_hex('%s:%s' % (method, uri))
            expected = md5_hex('%s:%s:%s:%s:auth:%s' % (ha1, nonce, nc_text, cnonce, ha2))
            summary += ' qop=auth nc=%s' % nc_text
        else:
            if 'qop' in p or 'nc' in p:
                return False, 'qop-unasked'
            if algorithm.lower() == 'md5-sess':
                return False, 'sess-without-cnonce'
            ha2 = md5_hex('%s:%s' % (method, uri))
            expected = md5_hex('%s:%s:%s' % (ha1, nonce, ha2))
            nc = None
        if p['response'][1] != expected:
            return False, 'response'
        if nc is not None:
            with self.lock:
                # A count that does not rise is a replay.
                if nc <= self.nonces.get(nonce, 0):
                    return False, 'nc-replay'
                self.nonces[nonce] = nc
        return True, summary


def add_challenge_arguments(parser, realm):
    """The command-line options every authenticating peer takes: the accepted user and
    password and the challenge parameters it sends."""
    parser.add_argument('--user', required=True)
    parser.add_argument('--password', required=True)
    parser.add_argument('--realm', default=realm)
    parser.add_argument('--algorithm', default='')
    parser.add_argument('--qop', default='auth')
    parser.add_argument('--opaque', default='')
    parser.add_argument('--lifetime', type=float, default=60.0)


def challenges_from(args):
    """The Challenges object the parsed options describe."""
    return Challenges(args.user, args.password, args.realm, args.algorithm, args.qop, args.opaque)
