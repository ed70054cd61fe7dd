"""A minimal WebSocket server end for benchmarks: one connection, frames
parsed by their headers only; only small text frames are unmasked and
decoded, so the sink reads bulk data at socket speed."""
import base64
import hashlib
import json
import socket
import struct


class RawSink:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.buf = bytearray()
        self.pos = 0  # start of unread data in buf

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.conn.recv(65536)
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        self.buf = bytearray(rest)
        key = next(l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key"))
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def _need(self, n):
        while len(self.buf) - self.pos < n:
            if self.pos > (1 << 20):
                del self.buf[:self.pos]
                self.pos = 0
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def next_frame(self, decode_limit=4096):
        """(opcode, total frame bytes, payload or None when not decoded)."""
        self._need(2)
        b = self.buf
        at = self.pos
        op = b[at] & 0x0F
        n = b[at + 1] & 0x7F
        pos = 2
        if n == 126:
            self._need(4)
            n = struct.unpack_from(">H", b, at + 2)[0]
            pos = 4
        elif n == 127:
            self._need(10)
            n = struct.unpack_from(">Q", b, at + 2)[0]
            pos = 10
        self._need(pos + 4 + n)
        b = self.buf
        at = self.pos
        payload = None
        if n <= decode_limit:
            mask = b[at + pos:at + pos + 4]
            data = b[at + pos + 4:at + pos + 4 + n]
            payload = bytes(x ^ mask[i % 4] for i, x in enumerate(data))
        self.pos = at + pos + 4 + n
        return op, pos + 4 + n, payload

    def send_text(self, obj):
        data = json.dumps(obj).encode()
        n = len(data)
        head = bytes([0x81, n]) if n < 126 else bytes([0x81, 126]) + struct.pack(">H", n)
        self.conn.sendall(head + data)

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()
