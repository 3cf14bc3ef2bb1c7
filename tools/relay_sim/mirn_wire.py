"""The relay wire encodings, written on their own for the stand-in peers.

Packets are stacks: a value is appended with its length at its end and read
back from the end, so readers pop in the reverse of the writer's order.
Varints carry 7 bits a byte, least significant group first, bit 7 set on all
but the last byte. Frames are varint(len(channel)+len(payload)), varint
channel, payload.
"""

MAX_FRAME = 0x1000000


class ParseError(Exception):
    pass


def _number(magnitude, flag=0):
    out = bytearray()
    while magnitude:
        out.append(magnitude & 0xFF)
        magnitude >>= 8
    out.append(len(out) | flag)
    return bytes(out)


class Packet:
    """A packet being written (push) or read (pop from the end)."""

    def __init__(self, data=b""):
        self.data = bytearray(data)

    def bytes(self):
        return bytes(self.data)

    # push
    def push_unsigned(self, v):
        self.data += _number(v)
        return self

    def push_signed(self, v):
        self.data += _number(-v, 0x80) if v < 0 else _number(v)
        return self

    def push_bool(self, v):
        self.data += b"T" if v else b"F"
        return self

    def push_bytes(self, b):
        b = b.encode() if isinstance(b, str) else bytes(b)
        self.data += b
        return self.push_unsigned(len(b))

    push_string = push_bytes

    def push_netbuf(self, b):
        self.data += bytes(b)
        return self.push_signed(len(b))

    def push_map(self, m):
        for k in sorted(m, key=lambda x: x.encode() if isinstance(x, str) else x):
            self.push_string(k)
            self.push_string(m[k])
        return self.push_unsigned(len(m))

    # pop
    def _pop_number(self, signed):
        if not self.data:
            raise ParseError("empty")
        c = self.data.pop()
        negative = signed and c & 0x80
        n = c & 0x7F if signed else c
        if n > 8 or n > len(self.data):
            raise ParseError("count")
        v = int.from_bytes(self.data[len(self.data) - n:], "little") if n else 0
        del self.data[len(self.data) - n:]
        return -v if negative else v

    def pop_unsigned(self):
        return self._pop_number(False)

    def pop_signed(self):
        return self._pop_number(True)

    def pop_bool(self):
        if not self.data:
            raise ParseError("empty")
        c = self.data.pop()
        if c not in (0x54, 0x46):
            raise ParseError("bool")
        return c == 0x54

    def pop_bytes(self):
        n = self.pop_unsigned()
        if n > len(self.data):
            raise ParseError("length")
        v = bytes(self.data[len(self.data) - n:])
        del self.data[len(self.data) - n:]
        return v

    def pop_string(self):
        return self.pop_bytes().decode("utf-8", "replace")

    def pop_map(self):
        count = self.pop_unsigned()
        m = {}
        for _ in range(count):
            v = self.pop_bytes()
            k = self.pop_bytes()
            m[k.decode("utf-8", "replace")] = v
        return m


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(buf, pos=0):
    """(value, next position), or None while incomplete."""
    value, shift = 0, 0
    for i in range(pos, min(len(buf), pos + 10)):
        value |= (buf[i] & 0x7F) << shift
        shift += 7
        if not buf[i] & 0x80:
            return value, i + 1
    if len(buf) - pos >= 10:
        raise ParseError("varint")
    return None


def frame(channel, payload):
    ch = varint(channel)
    return varint(len(ch) + len(payload)) + ch + bytes(payload)


def take_frame(buf):
    """(channel, payload, rest) for the first complete frame, or None."""
    head = read_varint(buf)
    if head is None:
        return None
    length, pos = head
    if length >= MAX_FRAME:
        raise ParseError("frame too long")
    if len(buf) < pos + length:
        return None
    body = bytes(buf[pos:pos + length])
    ch = read_varint(body)
    if ch is None:
        raise ParseError("channel")
    return ch[0], body[ch[1]:], bytes(buf[pos + length:])


# Control-channel packets: a 4-byte big-endian length before each packet.
def packetize(payload):
    return len(payload).to_bytes(4, "big") + bytes(payload)


def take_packet(buf, limit=None):
    """(packet, rest) for the first complete packet, or None while
    incomplete; a length above `limit` raises ParseError."""
    if len(buf) < 4:
        return None
    n = int.from_bytes(buf[:4], "big")
    if limit is not None and n > limit:
        raise ParseError("packet too long")
    if len(buf) < 4 + n:
        return None
    return bytes(buf[4:4 + n]), bytes(buf[4 + n:])
