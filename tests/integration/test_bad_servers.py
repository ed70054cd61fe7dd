"""Servers that misbehave at the socket level: the client reports and goes on."""
import socket
import threading
import time

import pytest

from conftest import base_args


class RawServer:
    """A loopback TCP server that runs `script(conn)` for each connection."""

    def __init__(self, script):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.script(conn)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


def accept_upgrade(conn):
    import base64
    import hashlib

    req = read_request(conn)
    key = next(line.split(":", 1)[1].strip() for line in req.split("\r\n") if line.lower().startswith("sec-websocket-key"))
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())


def stall(conn):
    time.sleep(30)


def refuse(conn):
    read_request(conn)
    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    time.sleep(5)


def cut_mid_frame(conn):
    accept_upgrade(conn)
    conn.recv(65536)  # the registration
    conn.sendall(b"\x81\x7e\x01\x00" + b"{" * 20)  # a 256-byte text frame, cut short
    conn.shutdown(socket.SHUT_WR)
    time.sleep(2)


def reserved_bits(conn):
    accept_upgrade(conn)
    conn.recv(65536)
    conn.sendall(b"\xc1\x02{}")  # RSV1 set: no extension was agreed
    time.sleep(2)


def bad_accept(conn):
    read_request(conn)
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")
    time.sleep(5)


@pytest.mark.parametrize("script,error", [
    (stall, r"client stopped: connect server: read tcp [^ ]+: i/o timeout"),
    (refuse, r"client stopped: connect server: websocket: bad handshake"),
    (bad_accept, r"client stopped: connect server: websocket: bad handshake"),
    (cut_mid_frame, r"client stopped: server connection closed: unexpected EOF"),
    (reserved_bits, r"client stopped: server connection closed: websocket: unexpected reserved bits 0x40"),
])
def test_misbehaving_server(client, home, env, script, error):
    import re

    srv = RawServer(script)
    try:
        args = [a for a in base_args(client, home)]
        args[args.index("--server") + 1] = f"ws://127.0.0.1:{srv.port}/ws/client"
        started = time.monotonic()
        r = client.run(args, env=env, timeout=60)
        elapsed = time.monotonic() - started
        assert r.returncode == 1
        assert re.search(error, r.stderr.decode()), r.stderr.decode()
        if script is stall:
            assert elapsed >= 5  # the whole opening is limited to 5 seconds
    finally:
        srv.close()
