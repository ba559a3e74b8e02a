#!/usr/bin/env python3
"""An independent reader of the streaming wire format, written from the byte layout alone.

Usage: zk_wire.py MODE FILE
  stream     FILE holds a TCP byte stream: packs, keep-alives, poll requests and data blocks
  datagrams  FILE holds UDP datagrams, each preceded by its length (4 bytes, little-endian)
  cmd        FILE holds a command packet (count byte, then commands)
  cmdraw     FILE holds one command in byte form
  content    as stream, and each block's content read too: the commands of a command block,
             the changed-area containers of a video block (checksum, length, fragments)
  compress9  prints zlib.compress(FILE's bytes, 9) in hexadecimal

Every item is printed on one line of key=value fields; payload bytes are summed up as their
length and CRC-32. Any inconsistency raises, and the script then exits with status 1.
"""
import struct
import sys
import uuid
import zlib


class WireError(Exception):
    pass


def guid(b):
    return "{" + str(uuid.UUID(bytes_le=bytes(b))).upper() + "}"


def need(buf, off, n, what):
    if off + n > len(buf):
        raise WireError("%s cut off at %d (need %d, have %d)" % (what, off, n, len(buf) - off))


class Block:
    """The data block header at buf[off:]."""

    def __init__(self, buf, off):
        need(buf, off, 18, "block header")
        if buf[off:off + 4] != b"mdBD":
            raise WireError("no mdBD at %d" % off)
        p = off + 4
        (self.flags,) = struct.unpack_from("<H", buf, p)
        p += 2
        self.kind = self.flags & 0x1F
        self.guids = {}
        for bit, name in ((0x100, "from"), (0x200, "to"), (0x400, "group")):
            if self.flags & bit:
                need(buf, p, 16, "GUID")
                self.guids[name] = guid(buf[p:p + 16])
                p += 16
            else:
                self.guids[name] = "-"
        need(buf, p, 12, "block header")
        self.media, self.part, self.length = struct.unpack_from("<HHq", buf, p)
        self.length_end = p + 12 - off  # header bytes up to and including Length
        p += 12
        if self.kind & 1:
            need(buf, p, 1, "video type block")
            self.type = "video enc=%d" % buf[p]
            p += 1
        elif self.kind & 2:
            need(buf, p, 6, "audio type block")
            rate, bits, ch = struct.unpack_from("<iBB", buf, p)
            self.type = "audio rate=%d bits=%d ch=%d" % (rate, bits, ch)
            p += 6
        elif self.kind & 16:
            need(buf, p, 1, "file type block")
            n = buf[p]
            need(buf, p + 1, n + 32, "file type block")
            name = bytes(buf[p + 1:p + 1 + n]).decode("utf-16-le")
            q = p + 1 + n
            offs, total = struct.unpack_from("<qq", buf, q + 16)
            self.type = "file n=%d name=%s guid=%s offs=%d total=%d" % (
                n, name, guid(buf[q:q + 16]), offs, total)
            p = q + 32
        else:
            self.type = "none"
        self.size = p - off

    def line(self):
        return "block kind=%d flags=0x%04X from=%s to=%s group=%s media=%d part=%d length=%d %s header=%d" % (
            self.kind, self.flags, self.guids["from"], self.guids["to"], self.guids["group"],
            self.media, self.part, self.length, self.type, self.size)


def piece(buf, off, out, lines):
    """One compressed piece at buf[off:]; appends its bytes to out, returns the offset after it."""
    need(buf, off, 6, "piece")
    if buf[off:off + 4] != b"mcBD":
        raise WireError("no mcBD at %d" % off)
    (l,) = struct.unpack_from("<h", buf, off + 4)
    n = abs(l)
    need(buf, off + 6, n + 4, "piece body")
    body = bytes(buf[off + 6:off + 6 + n])
    if buf[off + 6 + n:off + 10 + n] != b"mcED":
        raise WireError("no mcED after piece at %d" % off)
    if l > 0:
        data = zlib.decompress(body)
        if len(data) <= l:
            raise WireError("piece of %d bytes did not shrink but is marked compressed" % len(data))
    else:
        data = body
    lines.append("piece L=%d bytes=%d" % (l, len(data)))
    out += data
    return off + 10 + n


def data_line(data):
    return "data len=%d crc=%08X" % (len(data), zlib.crc32(bytes(data)) & 0xFFFFFFFF)


def read_container(data, lines):
    """A changed-area container at data[0:]: its checksum is the CRC-32 of the container with
    the checksum and length fields zero, its length field its length."""
    need(data, 0, 37, "container")
    if data[:4] != b"DMIB":
        raise WireError("no DMIB at the start of a video block")
    crc, length = struct.unpack_from("<II", data, 4)
    if length != len(data):
        raise WireError("container length field %d, container %d bytes" % (length, len(data)))
    if data[-4:] != b"DMIE":
        raise WireError("no DMIE at the end of the container")
    zeroed = bytearray(data)
    zeroed[4:12] = bytes(8)
    if zlib.crc32(bytes(zeroed)) & 0xFFFFFFFF != crc:
        raise WireError("container checksum %08X does not match its bytes" % crc)
    w, h, t1, t2, seq = struct.unpack_from("<HHqqB", data, 12)
    off = 33
    frags = []
    while off < len(data) - 4:
        need(data, off, 15, "fragment head")
        x, y, fw, fh, fmt, diff, n = struct.unpack_from("<HHHHBHI", data, off)
        if off + 15 + n > len(data) - 4:
            raise WireError("fragment image runs past the container")
        if x + fw > w or y + fh > h:
            raise WireError("fragment outside the frame")
        frags.append("%d,%d,%d,%d,f%d,d%d" % (x, y, fw, fh, fmt, diff))
        off += 15 + n
    if off != len(data) - 4:
        raise WireError("fragments do not end at DMIE")
    lines.append("container len=%d w=%d h=%d seq=%d fragments=%d %s" % (
        length, w, h, seq, len(frags), " ".join(frags)))


def read_stream(buf, content=False):
    """Announced lengths are the bytes that actually follow: a session's DataLen spans exactly
    the entries up to its "hmSE", a header pack's LenPack exactly the block behind it."""
    lines = []
    off = 0
    session_start = None  # (offset after "hmSB", DataLen)
    block_end = None      # where the block announced by a header pack must end
    while off < len(buf):
        head = bytes(buf[off:off + 4])
        if buf[off:off + 8] == b"CON_NULL":
            lines.append("keepalive")
            off += 8
        elif head in (b"hmSN", b"hmSB", b"hmSE"):
            need(buf, off, 16, "session pack")
            key, length = struct.unpack_from("<Iq", buf, off + 4)
            lines.append("session marker=%s key=%d datalen=%d" % (head.decode(), key, length))
            if head == b"hmSE" and session_start is not None:
                if off - session_start[0] != session_start[1]:
                    raise WireError("DataLen %d announced, %d bytes followed" % (
                        session_start[1], off - session_start[0]))
                session_start = None
            off += 16
            if head == b"hmSB":
                session_start = (off, length)
        elif head in (b"hmHT", b"hmHU"):
            need(buf, off, 60, "header pack")
            (lenpack,) = struct.unpack_from("<q", buf, off + 4)
            to, frm, grp = (guid(buf[off + 12 + 16 * i:off + 28 + 16 * i]) for i in range(3))
            lines.append("headerpack marker=%s lenpack=%d to=%s from=%s group=%s" % (
                head.decode(), lenpack, to, frm, grp))
            off += 60
            block_end = off + lenpack
        elif head == b"mdBD":
            blk = Block(buf, off)
            lines.append(blk.line())
            off += blk.size
            payload = bytearray()
            if blk.flags & 0x1000:
                while len(payload) < blk.length:
                    off = piece(buf, off, payload, lines)
                if len(payload) != blk.length:
                    raise WireError("pieces overran the block length")
            elif blk.flags & 0x800:
                need(buf, off, blk.length, "compressed block")
                payload += zlib.decompress(bytes(buf[off:off + blk.length]))
                lines.append("inflated from=%d" % blk.length)
                off += blk.length
            else:
                need(buf, off, blk.length, "block payload")
                payload += buf[off:off + blk.length]
                off += blk.length
            lines.append(data_line(payload))
            if content and blk.kind & 8:
                need(payload, 0, 1, "command packet")
                p = 1
                for _ in range(payload[0]):
                    p = read_cmd(payload, p, lines)
                if p != len(payload):
                    raise WireError("bytes after the last command of a block")
            elif content and blk.kind & 1 and payload[:4] == b"DMIB":
                read_container(payload, lines)
            if block_end is not None:
                if off != block_end:
                    raise WireError("LenPack announced %d bytes more than the block" % (block_end - off))
                block_end = None
        elif len(buf) - off >= 25 and head[:4] in (b"VDGE", b"ADGE", b"UDGE", b"CDGE", b"FDGE",
                                                     b"CLRV", b"CLRA", b"CLRU", b"CLRC", b"CLRF"):
            verb = bytes(buf[off:off + 5]).decode("ascii")
            (key,) = struct.unpack_from("<I", buf, off + 21)
            lines.append("poll verb=%s guid=%s key=%d" % (verb, guid(buf[off + 5:off + 21]), key))
            off += 25
        else:
            raise WireError("unknown bytes at %d: %r" % (off, bytes(buf[off:off + 8])))
    return lines


def read_datagrams(buf):
    lines = []
    off = 0
    payload = bytearray()
    while off < len(buf):
        (n,) = struct.unpack_from("<I", buf, off)
        dgram = buf[off + 4:off + 4 + n]
        off += 4 + n
        blk = Block(dgram, 0)
        lines.append("datagram size=%d" % n)
        lines.append(blk.line())
        if blk.flags & (0x800 | 0x1000):
            end = piece(dgram, blk.size, payload, lines)
            if end != n:
                raise WireError("bytes after the piece in a datagram")
        else:
            payload += dgram[blk.size:]
            lines.append("raw bytes=%d" % (n - blk.size))
    lines.append(data_line(payload))
    return lines


def read_cmd(buf, off, lines):
    need(buf, off, 1, "command")
    l = buf[off]
    need(buf, off + 1, l + 1, "command name")
    name = bytes(buf[off + 1:off + 1 + l]).decode("latin-1")
    off += 1 + l
    count = buf[off]
    off += 1
    lines.append("cmd name=%s params=%d" % (name, count))
    for _ in range(count):
        need(buf, off, 1, "parameter")
        nl = buf[off]
        need(buf, off + 1, nl + 5, "parameter head")
        pname = bytes(buf[off + 1:off + 1 + nl]).decode("latin-1")
        off += 1 + nl
        ptype = buf[off]
        (size,) = struct.unpack_from("<I", buf, off + 1)
        off += 5
        need(buf, off, size, "parameter value")
        value = bytes(buf[off:off + size])
        off += size
        text = value.hex().upper()
        if ptype == 2 and size == 8:
            text = str(struct.unpack("<q", value)[0])
        elif ptype in (3, 4) and size == 8:
            text = repr(struct.unpack("<d", value)[0])
        elif ptype == 1:
            text = value.decode("latin-1")
        lines.append("param name=%s type=%d size=%d value=%s" % (pname, ptype, size, text))
    return off


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        buf = bytearray(f.read())
    try:
        if mode == "stream":
            lines = read_stream(buf)
        elif mode == "content":
            lines = read_stream(buf, True)
        elif mode == "datagrams":
            lines = read_datagrams(buf)
        elif mode == "cmd":
            lines = []
            count = buf[0]
            lines.append("packet count=%d" % count)
            off = 1
            for _ in range(count):
                off = read_cmd(buf, off, lines)
            if off != len(buf):
                raise WireError("bytes after the last command")
        elif mode == "cmdraw":
            lines = []
            if read_cmd(buf, 0, lines) != len(buf):
                raise WireError("bytes after the command")
        elif mode == "compress9":
            lines = [zlib.compress(bytes(buf), 9).hex().upper()]
        else:
            raise WireError("unknown mode " + mode)
    except (WireError, zlib.error, struct.error, IndexError, UnicodeDecodeError) as e:
        print("error: %s" % e)
        sys.exit(1)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
