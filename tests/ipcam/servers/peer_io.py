"""Socket plumbing of the authentication test peers: a listener on 127.0.0.1 with a port of
the system's choosing, one thread per connection, bounded reads of request heads, report
lines on standard output. Standard library only.

Report protocol: the peer prints "port P" first, then one line per event, each printed
before the peer answers the request it describes; a connection whose first line is
"REPORT" makes it print "end". The peer stops by itself after its lifetime.
"""
import os
import socket
import sys
import threading
import time

PRINT_LOCK = threading.Lock()
MAX_HEAD = 64 * 1024


def report(line):
    with PRINT_LOCK:
        sys.stdout.write(line + '\n')
        sys.stdout.flush()


class Reader:
    """Reads request heads (and bodies of a given length) from one connection."""

    def __init__(self, conn, timeout):
        self.conn, self.timeout, self.buf = conn, timeout, b''

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.conn.settimeout(left)
        try:
            data = self.conn.recv(65536)
        except (socket.timeout, OSError):
            return False
        if not data:
            return False
        self.buf += data
        return True

    def head(self):
        """(request line, {lower-cased name: [values]}, raw head text) or None on close,
        time-out or an oversized head."""
        deadline = time.monotonic() + self.timeout
        for _ in range(100000):
            end = self.buf.find(b'\r\n\r\n')
            if end >= 0:
                raw = self.buf[:end].decode('utf-8', 'replace')
                self.buf = self.buf[end + 4:]
                lines = raw.split('\r\n')
                headers = {}
                for line in lines[1:]:
                    name, sep, value = line.partition(':')
                    if sep:
                        headers.setdefault(name.strip().lower(), []).append(value.strip())
                return lines[0], headers, raw
            if len(self.buf) > MAX_HEAD or not self._fill(deadline):
                return None
        return None

    def body(self, length):
        deadline = time.monotonic() + self.timeout
        for _ in range(100000):
            if len(self.buf) >= length:
                data, self.buf = self.buf[:length], self.buf[length:]
                return data
            if not self._fill(deadline):
                return None
        return None


def first(headers, name, default=''):
    values = headers.get(name.lower())
    return values[0] if values else default


def serve(handle, lifetime):
    """Listens on 127.0.0.1:0, prints the port, runs handle(conn, port) per connection on
    its own thread and ends the process after lifetime seconds."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    report('port %d' % port)
    deadline = time.monotonic() + lifetime

    def run(conn):
        try:
            handle(conn, port)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    for _ in range(100000):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        listener.settimeout(min(left, 1.0))
        try:
            conn, _addr = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=run, args=(conn,), daemon=True).start()
    sys.stdout.flush()
    os._exit(0)
