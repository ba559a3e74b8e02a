#!/usr/bin/env python3
"""A receiving peer for the sender's tests, on 127.0.0.1 with a port of its own choosing.

Usage: zk_sender_peer.py MODE [ARG]
  tcp            accept one connection, read until it closes, then report what came
  http           the same, after checking and skipping the tunnel's POST request
  keepalive      the same, also reporting when each keep-alive arrived
  proxy CODE     act as an HTTP proxy: read the CONNECT request, answer with status CODE;
                 with 200 go on as "tcp" on the tunnelled bytes
  closemid N     read N bytes of the first connection and close it, then serve a second
                 connection as "tcp"
  reset N        the same, but the first connection is reset (RST) instead of closed
  noread         accept one connection with a tiny receive buffer and never read from it
  udp            take datagrams until one reads "ZKSTOP", then report what came

It prints "port P" first, then one line per finding and "end" last. Every wait is bounded:
after 30 s without progress it reports what it has and ends.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zk_wire  # noqa: E402

LIMIT = 30.0


def out(line):
    print(line, flush=True)


# The whole-frame codings: begin and end marker, and the check of the coded image.
def _jpeg_ok(image):
    return image[:2] == b"\xff\xd8" and image[-2:] == b"\xff\xd9"


def _bmp_ok(image):
    # A BMP file: "BM", then the file size, which must be the whole image.
    return len(image) >= 54 and image[:2] == b"BM" and struct.unpack_from("<I", image, 2)[0] == len(image)


def _png_ok(image):
    # The PNG signature first and the IEND chunk (with its CRC) last.
    return image[:8] == b"\x89PNG\r\n\x1a\n" and image[-12:-4] == b"\x00\x00\x00\x00IEND"


CODINGS = {
    b"JGB": (b"JGE", "jpeg", _jpeg_ok),
    b"BMB": (b"BME", "bmp", _bmp_ok),
    b"PNB": (b"PNE", "png", _png_ok),
    b"HWB": (b"HWE", "hwl", lambda image: len(image) > 0),
}


def frame_image(payload):
    """The coding's name and the coded image of a well-framed whole-frame record, else None."""
    coding = CODINGS.get(bytes(payload[:3]))
    if coding is None or len(payload) < 30:
        return None
    (n,) = struct.unpack_from("<I", payload, 3)
    if len(payload) != n + 30 or struct.unpack_from("<I", payload, 23 + n)[0] != n \
            or bytes(payload[27 + n:30 + n]) != coding[0]:
        return None
    return coding[1], bytes(payload[23:23 + n])


def check_record(payload):
    """A whole-frame (JPEG, BMP, PNG, HWL) or audio ("AUB") record; returns a description line."""
    head = bytes(payload[:3])
    if head in CODINGS:
        end, name, image_ok = CODINGS[head]
        if len(payload) < 30:
            return "record bad-length len=%d" % len(payload)
        (n,) = struct.unpack_from("<I", payload, 3)
        t1, t2 = struct.unpack_from("<qq", payload, 7)
        if len(payload) != n + 30:
            return "record bad-length len=%d n=%d" % (len(payload), n)
        (n2,) = struct.unpack_from("<I", payload, 23 + n)
        image = bytes(payload[23:23 + n])
        ok = n2 == n and bytes(payload[27 + n:30 + n]) == end and image_ok(image)
        return "frame n=%d t1=%d t2=%d %s=%s" % (n, t1, t2, name, "ok" if ok else "bad")
    if head == b"AUB":
        (s,) = struct.unpack_from("<I", payload, 3)
        start, dur = struct.unpack_from("<qI", payload, 7)
        ok = len(payload) == s + 26 and struct.unpack_from("<I", payload, 19 + s)[0] == s \
            and bytes(payload[23 + s:26 + s]) == b"AUE"
        return "audio s=%d start=%d dur=%d ok=%s" % (s, start, dur, "yes" if ok else "no")
    return "payload len=%d" % len(payload)


def report_stream(buf, times=None):
    try:
        zk_wire.read_stream(buf)
        out("wire ok")
    except Exception as e:  # any inconsistency of the framing
        out("wire error %s" % e)
        return
    off = 0
    while off < len(buf):
        if buf[off:off + 8] == b"CON_NULL":
            out("keepalive" + ("" if times is None else " t=%.3f" % times.get(off, -1)))
            off += 8
            continue
        blk = zk_wire.Block(buf, off)
        off += blk.size
        payload = buf[off:off + blk.length]
        off += blk.length
        out(blk.line())
        out(check_record(payload))


def recv_all(conn, times=None, start=None):
    buf = bytearray()
    conn.settimeout(LIMIT)
    while True:
        try:
            chunk = conn.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        if times is not None:
            times[len(buf)] = time.monotonic() - start
        buf += chunk
    return buf


def listener():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return srv


def serve(srv, mode, arg):
    srv.settimeout(LIMIT)
    conn, _ = srv.accept()
    out("accepted")
    if mode == "tcp":
        report_stream(recv_all(conn))
    elif mode == "keepalive":
        start = time.monotonic()
        times = {}
        report_stream(recv_all(conn, times, start), times)
    elif mode == "http":
        buf = recv_all(conn)
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            out("http no-head")
            return
        head = bytes(buf[:end]).decode("latin-1").split("\r\n")
        out("http " + head[0])
        length = [h for h in head if h.lower().startswith("content-length:")]
        out("http " + (length[0] if length else "no-length"))
        report_stream(buf[end + 4:])
    elif mode == "proxy":
        head = b""
        conn.settimeout(LIMIT)
        while b"\r\n\r\n" not in head and len(head) < 8192:
            c = conn.recv(1)
            if not c:
                break
            head += c
        lines = head.decode("latin-1").split("\r\n")
        out("proxy " + lines[0])
        for h in lines[1:]:
            if h:
                out("proxy-header " + h)
        code = int(arg)
        conn.sendall(b"HTTP/1.1 %d %s\r\n\r\n" % (code, b"Connection established" if code == 200 else b"No"))
        if code == 200:
            report_stream(recv_all(conn))
    elif mode in ("closemid", "reset"):
        want = int(arg)
        got = 0
        conn.settimeout(LIMIT)
        while got < want:
            chunk = conn.recv(want - got)
            if not chunk:
                break
            got += len(chunk)
        if mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        out("cut after=%d" % got)
        conn, _ = srv.accept()
        out("accepted again")
        buf = recv_all(conn)
        # The new connection starts on a block boundary: its bytes read as a clean stream.
        report_stream(buf)
    elif mode == "noread":
        deadline = time.monotonic() + LIMIT
        conn.setblocking(False)
        while time.monotonic() < deadline:
            time.sleep(0.2)
            try:
                # Peek only: look for the close, never take the bytes.
                if conn.recv(1, socket.MSG_PEEK) == b"":
                    break
            except BlockingIOError:
                pass
            except OSError:
                break
        out("noread done")


def main():
    mode = sys.argv[1]
    arg = sys.argv[2] if len(sys.argv) > 2 else ""
    if mode == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        out("port %d" % s.getsockname()[1])
        s.settimeout(LIMIT)
        grams = []
        try:
            while True:
                d, _ = s.recvfrom(70000)
                if d == b"ZKSTOP":
                    break
                grams.append(d)
        except socket.timeout:
            pass
        for d in grams:
            out("datagram size=%d" % len(d))
            try:
                blk = zk_wire.Block(d, 0)
            except zk_wire.WireError as e:
                out("wire error %s" % e)
                continue
            out(blk.line())
            payload = d[blk.size:]
            # On UDP Length counts the header up to its Length field and the bytes left.
            if blk.length - blk.length_end == len(payload):
                out(check_record(payload))
            else:
                out("piece len=%d of=%d" % (len(payload), blk.length))
        out("end")
        return
    srv = listener()
    if mode == "noread":
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    out("port %d" % srv.getsockname()[1])
    try:
        serve(srv, mode, arg)
    except socket.timeout:
        out("timeout")
    out("end")


if __name__ == "__main__":
    main()
