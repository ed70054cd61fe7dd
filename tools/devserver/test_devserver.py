"""Tests of the development server, run as a separate process on free ports.

    /usr/bin/python3 -m pytest -q tools/devserver
"""
import asyncio
import base64
import hashlib
import json
import os
import queue
import re
import signal
import ssl
import struct
import subprocess
import sys
import threading
import urllib.error
import urllib.request
from pathlib import Path

import pytest
import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode
from websockets.frames import OP_PING, OP_PONG
from websockets.legacy.client import WebSocketClientProtocol

HERE = Path(__file__).resolve().parent
DEVSERVER = HERE / "devserver.py"
OPERATOR = HERE / "operator.py"
STEP = 10  # seconds any single wait may take before the test fails
CODE_RE = re.compile(r"^[A-Z0-9]{4}-[A-Z0-9]{4}$")

REGISTRATION = {
    "type": "client_register",
    "deviceId": "dev-0123456789abcdef",
    "clientVersion": "0.1.0-test",
    "clientSource": "ab" * 32,
    "clientRunId": "run-" + "cd" * 16,
    "reconnectReason": "startup",
    "hostname": "PC-42",
    "username": "alice",
    "os": "windows",
    "capabilities": ["mux-v1", "terminal"],
}


class Server:
    """A devserver process; its stdout events are collected by a thread."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [sys.executable, str(DEVSERVER), "--port", "0", "--operator-port", "0",
             "--exit-after", "60", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events: "queue.Queue[dict]" = queue.Queue()
        self.stderr_lines = []
        threading.Thread(target=self._read_stdout, daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        self.listening = self.next_event("listening")
        self.client_url = self.listening["clientURL"]
        self.operator_url = self.listening["operatorURL"]
        self.http_url = self.listening["httpURL"]

    def _read_stdout(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                self.events.put({"event": "unparsable", "line": line})

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line)

    def next_event(self, name):
        """The next stdout event called name; earlier other events are skipped."""
        while True:
            try:
                ev = self.events.get(timeout=STEP)
            except queue.Empty:
                raise AssertionError(f"no {name!r} event; stderr: {''.join(self.stderr_lines)}") from None
            if ev.get("event") == name:
                return ev

    def get(self, path):
        with urllib.request.urlopen(self.http_url + path, timeout=STEP) as resp:
            body = resp.read()
            return resp.status, body

    def get_json(self, path):
        status, body = self.get(path)
        assert status == 200
        return json.loads(body)

    def stop(self):
        """Kill the process; return what it wrote to stderr."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=STEP)
        self._stderr_reader.join(timeout=STEP)
        return "".join(self.stderr_lines)


@pytest.fixture
def start_server():
    servers = []

    def start(*args):
        servers.append(Server(*args))
        return servers[-1]

    yield start
    logs = [s.stop() for s in servers]
    # Whatever the clients did, no handler may have failed.
    for log in logs:
        assert "Traceback" not in log, log


@pytest.fixture
def server(start_server):
    return start_server()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


async def recv_json(ws):
    frame = await asyncio.wait_for(ws.recv(), STEP)
    assert isinstance(frame, str), f"expected a text frame, got {frame!r}"
    return json.loads(frame)


async def register(url, registration=REGISTRATION, **kw):
    ws = await websockets.connect(url, compression=None, ping_interval=None, open_timeout=STEP,
                                  close_timeout=2, **kw)
    await ws.send(json.dumps(registration))
    online = await recv_json(ws)
    assert online["type"] == "server_online"
    return ws, online


async def join(server, code, extra=""):
    op = await websockets.connect(f"{server.operator_url}?code={code}{extra}", open_timeout=STEP,
                                  close_timeout=2)
    joined = await recv_json(op)
    assert joined["event"] == "joined"
    return op, joined


async def next_op_event(op, name):
    """The next operator event called name, skipping client_binary etc."""
    while True:
        ev = await recv_json(op)
        if ev["event"] == name:
            return ev


def b64(data):
    return base64.b64encode(data).decode("ascii")


class ControlFrameClient(WebSocketClientProtocol):
    """A client connection that records the pings and pongs it receives.

    With answer_pings false it leaves the server's pings unanswered.
    """

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.control: "asyncio.Queue[tuple]" = asyncio.Queue()
        self.answer_pings = True

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode in (OP_PING, OP_PONG):
            self.control.put_nowait(("ping" if frame.opcode == OP_PING else "pong", bytes(frame.data)))
        return frame

    async def pong(self, data=b""):
        if self.answer_pings:
            await super().pong(data)

    async def send_pong(self, data):
        await super().pong(data)

    async def next_control(self):
        return await asyncio.wait_for(self.control.get(), STEP)


async def wait_until(probe, what):
    """Poll probe (a blocking call, run in a thread) until it returns something true."""
    deadline = asyncio.get_running_loop().time() + STEP
    while True:
        value = await asyncio.to_thread(probe)
        if value:
            return value
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.05)


def parse_mux(frame):
    magic, version, kind, flags, reserved, seq, length = struct.unpack(">4sBBBBII", frame[:16])
    assert (magic, version, reserved) == (b"VT2\x00", 1, 0)
    assert len(frame) == 32 + length
    return kind, flags, seq, frame[16:32], frame[32:]


def mux_frame(kind, seq, payload, request=bytes(16)):
    return struct.pack(">4sBBBBII", b"VT2\x00", 1, kind, 0, 0, seq, len(payload)) + request + payload


# ------------------------------------------------------------------ client side

def test_registration_pong_and_auto_relay(server):
    async def body():
        ws, online = await register(server.client_url)
        assert CODE_RE.match(online["assistCode"])
        assert re.match(r"^ses_[0-9a-f]{16}$", online["sessionId"])
        assert (online["hostname"], online["username"], online["os"]) == ("PC-42", "alice", "windows")
        assert ws.subprotocol is None
        assert "Sec-WebSocket-Extensions" not in ws.response_headers

        await ws.send(json.dumps({"type": "metric_ping", "id": "1700000000123", "sentAt": 5, "role": "client"}))
        assert await recv_json(ws) == {"type": "metric_pong", "id": "1700000000123"}
        await ws.send(json.dumps({"type": "rtc_failed", "sessionId": online["sessionId"], "reason": "ice timeout"}))
        assert await recv_json(ws) == {"type": "server_relay_start", "reason": "WebRTC failed: ice timeout"}
        await ws.close()
        return online

    online = run(body())
    ev = server.next_event("client_registered")
    assert (ev["assistCode"], ev["deviceId"], ev["hostname"]) == (online["assistCode"], "dev-0123456789abcdef", "PC-42")
    assert server.next_event("client_disconnected")["assistCode"] == online["assistCode"]


def test_assist_codes_differ_and_sessions_are_independent(server):
    async def body():
        a, online_a = await register(server.client_url)
        b, online_b = await register(server.client_url)
        assert online_a["assistCode"] != online_b["assistCode"]
        assert online_a["sessionId"] != online_b["sessionId"]
        # A client that goes away abruptly does not disturb the other one.
        a.transport.abort()
        await b.send(json.dumps({"type": "metric_ping", "id": "x"}))
        assert await recv_json(b) == {"type": "metric_pong", "id": "x"}
        await b.close()

    run(body())


@pytest.mark.parametrize("first", [b"\x00\x01binary", "not json", '{"type":"metric_ping","id":"1"}', "[1,2]"])
def test_bad_first_frame_is_closed_with_1008(server, first):
    async def body():
        ws = await websockets.connect(server.client_url, open_timeout=STEP, close_timeout=2)
        await ws.send(first)
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(ws.recv(), STEP)
        assert ws.close_code == 1008
        # The server is still serving.
        ok, _ = await register(server.client_url)
        await ok.close()

    run(body())


def test_bad_frames_after_registration_are_survived(server):
    async def body():
        ws, online = await register(server.client_url)
        await ws.send("{not json")
        await ws.send(b"\x00" * 10)
        await ws.send(json.dumps({"type": "metric_ping", "id": "after"}))
        assert await recv_json(ws) == {"type": "metric_pong", "id": "after"}
        frames = await asyncio.to_thread(server.get_json, f"/devices/{online['assistCode']}/frames")
        assert [f["kind"] for f in frames] == ["text", "text", "binary", "text"]
        assert frames[0]["message"]["deviceId"] == "dev-0123456789abcdef"
        assert frames[1]["message"] is None and frames[1]["raw"] == "{not json"
        assert base64.b64decode(frames[2]["data"]) == b"\x00" * 10
        assert frames[3]["message"] == {"type": "metric_ping", "id": "after"}
        await ws.close()

    run(body())


def test_unknown_path_is_404(server):
    async def body():
        with pytest.raises(InvalidStatusCode) as err:
            await websockets.connect(server.client_url.replace("/ws/client", "/ws/other"), open_timeout=STEP)
        assert err.value.status_code == 404

    run(body())


def test_device_key(start_server):
    server = start_server("--device-key", "00ff00ff")

    async def body():
        for headers in ({}, {"X-Vantral-Device-Key": "00ff00fe"}):
            with pytest.raises(InvalidStatusCode) as err:
                await websockets.connect(server.client_url, extra_headers=headers, open_timeout=STEP)
            assert err.value.status_code == 403
        ws, online = await register(server.client_url, extra_headers={"X-Vantral-Device-Key": "00ff00ff"})
        devices = await asyncio.to_thread(server.get_json, "/devices")
        assert [d["deviceKey"] for d in devices] == ["00ff00ff"]
        await ws.close()

    run(body())


def test_no_pong_and_no_auto_relay(start_server):
    server = start_server("--no-pong", "--no-auto-relay")

    async def body():
        ws, online = await register(server.client_url)
        op, _ = await join(server, online["assistCode"])
        assert (await recv_json(ws))["type"] == "server_connected"
        await ws.send(json.dumps({"type": "metric_ping", "id": "1"}))
        await ws.send(json.dumps({"type": "rtc_failed", "reason": "x"}))
        assert (await next_op_event(op, "client_message"))["message"]["type"] == "rtc_failed"
        # Both were handled; the next frame the client gets is the operator's.
        await op.send(json.dumps({"cmd": "send", "message": {"type": "server_error", "reason": "marker"}}))
        assert await recv_json(ws) == {"type": "server_error", "reason": "marker"}
        await ws.close()
        await op.close()

    run(body())


# ---------------------------------------------------------------- operator side

def test_operator_session_forwarding(server):
    async def body():
        ws, online = await register(server.client_url)
        code = online["assistCode"]
        assert await asyncio.to_thread(server.get, "/healthz") == (200, b"ok")
        devices = await asyncio.to_thread(server.get_json, "/devices")
        assert len(devices) == 1
        dev = devices[0]
        for key in ("deviceId", "clientVersion", "clientSource", "clientRunId", "reconnectReason",
                    "hostname", "username", "os", "capabilities"):
            assert dev[key] == REGISTRATION[key], key
        assert (dev["assistCode"], dev["sessionId"], dev["deviceKey"]) == (code, online["sessionId"], None)

        op, joined = await join(server, code.lower())
        assert joined["device"]["assistCode"] == code
        connected = await recv_json(ws)
        assert connected["type"] == "server_connected"
        # The session names the device its own way: the UI replies carry that id.
        assert connected["iceServers"] == [] and connected["deviceId"] == joined["deviceId"]
        assert re.match(r"^sdev_[0-9a-f]{16}$", connected["deviceId"])
        assert re.match(r"^ses_[0-9a-f]{16}$", connected["sessionId"])
        assert connected["sessionId"] != online["sessionId"]
        assert server.next_event("operator_joined")["assistCode"] == code

        # A second operator and an unknown code are refused.
        second = await websockets.connect(f"{server.operator_url}?code={code}", open_timeout=STEP)
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(second.recv(), STEP)
        assert second.close_code == 4409
        missing = await websockets.connect(f"{server.operator_url}?code=ZZZZ-ZZZZ", open_timeout=STEP)
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(missing.recv(), STEP)
        assert missing.close_code == 4404

        # Operator to client.
        message = {"type": "ui_request", "requestId": "r1", "action": "capture", "maxWidth": 800}
        await op.send(json.dumps({"cmd": "send", "message": message}))
        assert await asyncio.wait_for(ws.recv(), STEP) == json.dumps(message, separators=(",", ":"))
        await op.send(json.dumps({"cmd": "sendRaw", "text": '{"type":"operator_resize","rows":70000'}))
        assert await asyncio.wait_for(ws.recv(), STEP) == '{"type":"operator_resize","rows":70000'
        await op.send(json.dumps({"cmd": "sendBinary", "data": base64.b64encode(b"\x01\x02\xff").decode()}))
        assert await asyncio.wait_for(ws.recv(), STEP) == b"\x01\x02\xff"
        await op.send(json.dumps({"cmd": "relay", "reason": "try relay"}))
        assert await recv_json(ws) == {"type": "server_relay_start", "reason": "try relay"}
        assert await recv_json(op) == {"event": "relay_started", "reason": "try relay", "by": "operator"}
        await op.send(json.dumps({"cmd": "nonsense"}))
        assert (await recv_json(op))["event"] == "error"

        # Client to operator: metrics are held back, other text is forwarded.
        await ws.send(json.dumps({"type": "metric_ping", "id": "9"}))
        assert await recv_json(ws) == {"type": "metric_pong", "id": "9"}
        raw = '{"type":"task_started","taskId":"t1","deviceId":"dev"}'
        await ws.send(raw)
        ev = await recv_json(op)
        assert ev == {"event": "client_message", "message": json.loads(raw), "raw": raw}
        await ws.send("garbage{")
        assert await recv_json(op) == {"event": "client_message", "message": None, "raw": "garbage{"}

        # Binary frames, and terminal output decoded from kind-1 mux frames.
        frame = mux_frame(1, 7, b"C:\\> ")
        await ws.send(frame)
        ev = await recv_json(op)
        assert ev["event"] == "client_binary" and base64.b64decode(ev["data"]) == frame
        assert ev["mux"]["kind"] == 1 and ev["mux"]["seq"] == 7
        ev = await recv_json(op)
        assert ev == {"event": "terminal_output", "seq": 7, "data": base64.b64encode(b"C:\\> ").decode()}
        screen = mux_frame(3, 1, b"png", request=b"\x01" * 16)
        await ws.send(screen)
        ev = await recv_json(op)
        assert ev["event"] == "client_binary" and ev["mux"]["kind"] == 3
        await ws.send(b"short")
        ev = await recv_json(op)
        assert ev["event"] == "client_binary" and ev["mux"] is None
        await ws.send(raw)  # no terminal_output came for the frames above
        assert (await recv_json(op))["event"] == "client_message"

        # Operators asking for metrics get them.
        await op.close()
        assert await recv_json(ws) == {"type": "server_disconnected", "reason": "operator left"}
        op, _ = await join(server, code, "&metrics=1")
        assert (await recv_json(ws))["type"] == "server_connected"
        await ws.send(json.dumps({"type": "metric_report", "role": "client", "serverRttMs": 3}))
        assert (await recv_json(op))["message"]["type"] == "metric_report"
        await ws.close()
        await op.close()

    run(body())


def test_screenshots_are_rebuilt_from_their_chunks(server):
    """Chunks may come before or after their announcement; the image is
    checked against the announced digest and served to the operator."""
    async def body():
        ws, online = await register(server.client_url)
        code = online["assistCode"]
        op, _ = await join(server, code)
        assert (await recv_json(ws))["type"] == "server_connected"
        image = bytes(range(256)) * 100  # 25600 bytes: two chunks
        tag = hashlib.sha256(b"shot-1").digest()[:16]
        announce = {"type": "ui_frame_start", "requestId": "shot-1", "deviceId": "dev", "displayId": "primary",
                    "imageFormat": "png", "byteCount": len(image), "sha256": hashlib.sha256(image).hexdigest(),
                    "chunkCount": 2, "capturedAt": 1}
        await ws.send(mux_frame(3, 2, image[16384:], request=tag))  # out of order, before the announcement
        await ws.send(json.dumps(announce))
        await ws.send(mux_frame(3, 1, image[:16384], request=tag))
        ev = await next_op_event(op, "screen_image")
        assert ev["requestId"] == "shot-1" and ev["verified"] is True and ev["byteCount"] == len(image)
        assert ev["imageFormat"] == "png" and "data" not in ev
        status, body_bytes = await asyncio.to_thread(server.get, f"/devices/{code}/images/shot-1")
        assert (status, body_bytes) == (200, image)
        assert await asyncio.to_thread(_status, server, f"/devices/{code}/images/nope") == 404

        # A digest that does not match is reported as such.
        bad = dict(announce, requestId="shot-2", chunkCount=1, byteCount=3, sha256="0" * 64)
        await ws.send(json.dumps(bad))
        await ws.send(mux_frame(3, 1, b"abc", request=hashlib.sha256(b"shot-2").digest()[:16]))
        ev = await next_op_event(op, "screen_image")
        assert ev["requestId"] == "shot-2" and ev["verified"] is False
        await ws.close()
        await op.close()

    run(body())


def test_bad_operator_commands_get_errors(server):
    async def body():
        ws, online = await register(server.client_url)
        op, _ = await join(server, online["assistCode"])
        await recv_json(ws)
        bad = [b"binary", "not json", {"cmd": "send", "message": 5}, {"cmd": "sendRaw"},
               {"cmd": "sendBinary", "data": "!!"}, {"cmd": "terminalInput"},
               {"cmd": "closeClient", "code": 1005}, {"cmd": "closeClient", "code": "x"},
               {"cmd": "ping", "data": "!!"}, {"cmd": "ping", "data": b64(b"x" * 126)}, {"cmd": "pong", "data": 5}, {}]
        for cmd in bad:
            await op.send(cmd if isinstance(cmd, (bytes, str)) else json.dumps(cmd))
            assert (await recv_json(op))["event"] == "error", cmd
        await op.send(json.dumps({"cmd": "send", "message": {"type": "server_error", "reason": "still here"}}))
        assert await recv_json(ws) == {"type": "server_error", "reason": "still here"}
        await ws.close()
        await op.close()

    run(body())


def test_terminal_input_is_split_into_mux_frames(server):
    async def body():
        ws, online = await register(server.client_url)
        op, _ = await join(server, online["assistCode"])
        assert (await recv_json(ws))["type"] == "server_connected"
        data = os.urandom(40000)
        await op.send(json.dumps({"cmd": "terminalInput", "data": base64.b64encode(data).decode()}))
        frames = [await asyncio.wait_for(ws.recv(), STEP) for _ in range(3)]
        parsed = [parse_mux(f) for f in frames]
        assert [(k, fl, s, len(p)) for k, fl, s, _, p in parsed] == [
            (1, 0, 1, 16384), (1, 0, 2, 16384), (1, 0, 3, 7232)]
        assert all(req == bytes(16) for _, _, _, req, _ in parsed)
        assert b"".join(p for *_, p in parsed) == data
        # The counter continues within the operator session.
        await op.send(json.dumps({"cmd": "terminalInput", "data": base64.b64encode(b"dir\r").decode()}))
        assert parse_mux(await asyncio.wait_for(ws.recv(), STEP))[2:] == (4, bytes(16), b"dir\r")
        await ws.close()
        await op.close()

    run(body())


RELAY_TRIGGERS = {
    # name: (how the relay is asked for, the reason the client then gets)
    "operator": (lambda ws, op: op.send(json.dumps({"cmd": "relay", "reason": "by hand"})), "by hand"),
    "rtc_failed": (lambda ws, op: ws.send(json.dumps({"type": "rtc_failed", "reason": "x"})), "WebRTC failed: x"),
}


def test_rtc_failed_of_an_ended_session_starts_no_relay(server):
    async def body():
        ws, online = await register(server.client_url)
        op, _ = await join(server, online["assistCode"])
        first = await recv_json(ws)
        assert first["type"] == "server_connected"
        await op.close()
        assert await recv_json(ws) == {"type": "server_disconnected", "reason": "operator left"}
        op, _ = await join(server, online["assistCode"])
        second = await recv_json(ws)
        assert second["type"] == "server_connected" and second["sessionId"] != first["sessionId"]
        # The first session's peer, closing late, reports its failure.
        await ws.send(json.dumps({"type": "rtc_failed", "sessionId": first["sessionId"], "reason": "late"}))
        assert await next_op_event(op, "stale_rtc_failed") == {
            "event": "stale_rtc_failed", "sessionId": first["sessionId"]}
        # The current session's own failure still starts its relay.
        await ws.send(json.dumps({"type": "rtc_failed", "sessionId": second["sessionId"], "reason": "now"}))
        assert await recv_json(ws) == {"type": "server_relay_start", "reason": "WebRTC failed: now"}
        await ws.close()
        await op.close()

    run(body())


@pytest.mark.parametrize("first,second", [("rtc_failed", "operator"), ("operator", "rtc_failed"),
                                          ("operator", "operator")])
def test_relay_is_started_once_per_session(server, first, second):
    async def body():
        ws, online = await register(server.client_url)
        op, _ = await join(server, online["assistCode"])
        assert (await recv_json(ws))["type"] == "server_connected"
        ask, reason = RELAY_TRIGGERS[first]
        await ask(ws, op)
        assert await recv_json(ws) == {"type": "server_relay_start", "reason": reason}
        assert await next_op_event(op, "relay_started") == {"event": "relay_started", "reason": reason, "by": first}
        # Asked again: the operator is told, the client gets nothing.
        await RELAY_TRIGGERS[second][0](ws, op)
        assert await next_op_event(op, "relay_already_started") == {
            "event": "relay_already_started", "reason": reason, "by": second}
        await op.send(json.dumps({"cmd": "send", "message": {"type": "server_error", "reason": "marker"}}))
        assert await recv_json(ws) == {"type": "server_error", "reason": "marker"}

        # A new operator session needs a relay of its own.
        await op.close()
        assert await recv_json(ws) == {"type": "server_disconnected", "reason": "operator left"}
        op, _ = await join(server, online["assistCode"])
        assert (await recv_json(ws))["type"] == "server_connected"
        ask, reason = RELAY_TRIGGERS[second]
        await ask(ws, op)
        assert await recv_json(ws) == {"type": "server_relay_start", "reason": reason}
        # So does a session the operator starts over by hand.
        await op.send(json.dumps({"cmd": "send", "message": {"type": "server_connected", "sessionId": "s2"}}))
        assert (await recv_json(ws))["type"] == "server_connected"
        await ask(ws, op)
        assert await recv_json(ws) == {"type": "server_relay_start", "reason": reason}
        await ws.close()
        await op.close()

    run(body())


def test_ping_command_and_pongs(server):
    async def body():
        ws, online = await register(server.client_url, create_protocol=ControlFrameClient)
        code = online["assistCode"]
        op, _ = await join(server, code)
        assert (await recv_json(ws))["type"] == "server_connected"

        # A ping with the payload asked for; the client's pong comes back to the operator.
        await op.send(json.dumps({"cmd": "ping", "data": b64(b"\x00hello")}))
        assert await ws.next_control() == ("ping", b"\x00hello")
        ev = await next_op_event(op, "client_pong")
        assert (ev["data"], ev["matched"]) == (b64(b"\x00hello"), True) and ev["rttMs"] >= 0
        # A pong that answers no ping is shown as such.
        await ws.send_pong(b"stray")
        assert await next_op_event(op, "client_pong") == {
            "event": "client_pong", "data": b64(b"stray"), "matched": False, "rttMs": None}
        # While a ping waits for its pong, the same payload cannot be sent again.
        ws.answer_pings = False
        await op.send(json.dumps({"cmd": "ping", "data": b64(b"late")}))
        assert await ws.next_control() == ("ping", b"late")
        await op.send(json.dumps({"cmd": "ping", "data": b64(b"late")}))
        assert "still waiting" in (await next_op_event(op, "error"))["error"]
        await ws.send_pong(b"late")
        assert (await next_op_event(op, "client_pong"))["matched"] is True
        # An unsolicited pong from the server.
        await op.send(json.dumps({"cmd": "pong", "data": b64(b"srv")}))
        assert await ws.next_control() == ("pong", b"srv")

        pongs = await asyncio.to_thread(server.get_json, f"/devices/{code}/pongs")
        assert [(p["data"], p["matched"]) for p in pongs] == [
            (b64(b"\x00hello"), True), (b64(b"stray"), False), (b64(b"late"), True)]
        assert ws.control.empty()  # no pings but the ones asked for
        await ws.close()
        await op.close()

    run(body())


def test_ping_interval(start_server):
    refused = subprocess.run([sys.executable, str(DEVSERVER), "--ping-interval", "0"],
                             capture_output=True, text=True, timeout=STEP)
    assert refused.returncode == 2 and "--ping-interval" in refused.stderr
    server = start_server("--ping-interval", "0.2")

    async def body():
        answering, online = await register(server.client_url, create_protocol=ControlFrameClient)
        silent, _ = await register(server.client_url, create_protocol=ControlFrameClient)
        silent.answer_pings = False
        seen = {}
        for ws in (answering, silent):
            seen[ws] = [await ws.next_control() for _ in range(3)]
            assert [kind for kind, _ in seen[ws]] == ["ping"] * 3 and len({data for _, data in seen[ws]}) == 3

        def three_pongs():
            pongs = server.get_json(f"/devices/{online['assistCode']}/pongs")
            return pongs if len(pongs) >= 3 else None

        pongs = (await wait_until(three_pongs, "three pongs"))[:3]
        assert [(p["data"], p["matched"]) for p in pongs] == [(b64(data), True) for _, data in seen[answering]]
        # Unanswered pings are not fatal.
        await silent.send(json.dumps({"type": "metric_ping", "id": "still"}))
        assert await recv_json(silent) == {"type": "metric_pong", "id": "still"}
        # An operator sees the pongs of the periodic pings.
        op, _ = await join(server, online["assistCode"])
        assert (await next_op_event(op, "client_pong"))["matched"] is True
        await answering.close()
        await silent.close()
        await op.close()

    run(body())


def test_end_close_and_drop(server):
    async def body():
        ws, online = await register(server.client_url)
        code = online["assistCode"]
        op, _ = await join(server, code)
        await recv_json(ws)
        await op.send(json.dumps({"cmd": "end", "reason": "done"}))
        assert await recv_json(ws) == {"type": "server_disconnected", "reason": "done"}
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(op.recv(), STEP)
        assert op.close_code == 1000

        # The client asked to close gets that close code; the operator learns it.
        op, _ = await join(server, code)
        await recv_json(ws)
        await op.send(json.dumps({"cmd": "closeClient", "code": 4000, "reason": "bye"}))
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(ws.recv(), STEP)
        assert (ws.close_code, ws.close_reason) == (4000, "bye")
        assert await next_op_event(op, "client_closed") == {"event": "client_closed", "code": 4000}
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(op.recv(), STEP)

        # A dropped client sees no close frame; the operator gets a null code.
        ws, online = await register(server.client_url)
        op, _ = await join(server, online["assistCode"])
        await recv_json(ws)
        await op.send(json.dumps({"cmd": "dropClient"}))
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(ws.recv(), STEP)
        assert ws.close_code == 1006
        assert await next_op_event(op, "client_closed") == {"event": "client_closed", "code": None}
        assert await asyncio.to_thread(server.get_json, "/devices") == []
        status = await asyncio.to_thread(_status, server, f"/devices/{online['assistCode']}/frames")
        assert status == 404

    run(body())


def _status(server, path):
    try:
        return server.get(path)[0]
    except urllib.error.HTTPError as err:
        return err.code


RELAY_LINE = "*** relay on: the shell is reached over the WebSocket relay; the first line you type starts it\n"


@pytest.mark.parametrize("auto_relay", [True, False], ids=["auto-relay", "no-auto-relay"])
def test_operator_console_with_piped_input(server, auto_relay):
    async def body():
        ws, online = await register(server.client_url)
        proc = await asyncio.create_subprocess_exec(
            sys.executable, str(OPERATOR), "--code", online["assistCode"], "--url", server.operator_url,
            "--linger", "30", *([] if auto_relay else ["--no-auto-relay"]),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        try:
            # Typed at once, before the console has even joined.
            proc.stdin.write(b"echo hi\n")
            await proc.stdin.drain()
            assert (await recv_json(ws))["type"] == "server_connected"
            if auto_relay:
                assert await recv_json(ws) == {"type": "server_relay_start", "reason": "operator console has no WebRTC"}
            # Without the relay the line still goes out (and the client drops it).
            assert parse_mux(await asyncio.wait_for(ws.recv(), STEP))[2:] == (1, bytes(16), b"echo hi\r")
            proc.stdin.write(b"/resize 120 40\n/relay\n")
            await proc.stdin.drain()
            assert await recv_json(ws) == {"type": "operator_resize", "cols": 120, "rows": 40}
            if not auto_relay:
                assert await recv_json(ws) == {"type": "server_relay_start", "reason": "relay requested by operator"}
            await ws.send(mux_frame(1, 1, "hi 你好\r\n".encode()))
            out = b""
            while b"\r\n" not in out:
                out += await asyncio.wait_for(proc.stdout.read(100), STEP)
            assert out == "hi 你好\r\n".encode()
            proc.stdin.write(b"/end bye\n")
            await proc.stdin.drain()
            # Nothing else came first: a second relay request sends the client nothing.
            assert await recv_json(ws) == {"type": "server_disconnected", "reason": "bye"}
            assert await asyncio.wait_for(proc.wait(), STEP) == 0
            err = (await asyncio.wait_for(proc.stderr.read(), STEP)).decode()
        finally:
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
        await ws.close()
        return err

    err = run(body())
    assert err.count(RELAY_LINE) == 1, err
    if auto_relay:
        assert "*** relay already on\n" in err
    else:
        assert "type /relay" in err.split(RELAY_LINE)[0]


# ------------------------------------------------------------ TLS and shutdown

def test_tls_with_generated_ca(start_server, tmp_path):
    server = start_server("--tls", "--state-dir", str(tmp_path))
    ca = server.listening["caFile"]
    assert ca == str(tmp_path / "ca.pem")
    assert server.client_url.startswith("wss://localhost:")

    async def body():
        ctx = ssl.create_default_context(cafile=ca)
        ws, online = await register(server.client_url, ssl=ctx)
        assert CODE_RE.match(online["assistCode"])
        await ws.close()
        # The certificate also names 127.0.0.1.
        ws, _ = await register(server.client_url.replace("localhost", "127.0.0.1"), ssl=ctx)
        await ws.close()
        # A client that does not trust the CA fails the handshake.
        with pytest.raises(ssl.SSLCertVerificationError):
            await websockets.connect(server.client_url, ssl=ssl.create_default_context(), open_timeout=STEP)

    run(body())
    ca_bytes = Path(ca).read_bytes()
    server.stop()
    # The CA is made once per state directory.
    again = start_server("--tls", "--state-dir", str(tmp_path))
    assert Path(again.listening["caFile"]).read_bytes() == ca_bytes


def test_sigterm_stops_the_server(server):
    async def body():
        ws, online = await register(server.client_url)
        op, _ = await join(server, online["assistCode"])
        server.proc.send_signal(signal.SIGTERM)
        with pytest.raises(ConnectionClosed):
            while True:
                await asyncio.wait_for(ws.recv(), STEP)
        assert ws.close_code == 1001

    run(body())
    assert server.proc.wait(timeout=STEP) == 0
    server.next_event("stopped")


# ------------------------------------------------------------ operator token

TEST_TOKEN = "test-token-0123456789"


def _http_status(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=STEP) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, err.read()


def test_operator_token_guards_the_page_api_and_socket(start_server):
    server = start_server("--operator-token", TEST_TOKEN)
    info = server.listening
    origin = info["httpURL"].rsplit("/", 1)[0]
    assert info["operatorToken"] == TEST_TOKEN
    assert info["consoleURL"] == f"{origin}/?token={TEST_TOKEN}"
    assert info["httpURL"] == f"{origin}/{TEST_TOKEN}"
    assert info["operatorURL"].endswith(f"/{TEST_TOKEN}/ws/operator")

    wrong = {"X-Vantral-Operator-Token": "not-the-token"}
    right = {"X-Vantral-Operator-Token": TEST_TOKEN}
    cases = [  # (path, headers, status)
        ("/", None, 401),
        ("/devices", None, 401),
        ("/devices/ABCD-EFGH/frames", None, 401),
        ("/not-the-token/devices", None, 401),
        ("/devices?token=not-the-token", None, 403),
        ("/?token=not-the-token", None, 403),
        ("/devices", wrong, 403),
        ("/devices", right, 200),
        (f"/devices?token={TEST_TOKEN}", None, 200),
        (f"/{TEST_TOKEN}/devices", None, 200),
        (f"/?token={TEST_TOKEN}", None, 200),
        ("/healthz", None, 200),
        ("/static/console.js", None, 200),
    ]
    for path, headers, status in cases:
        got, body = _http_status(origin + path, headers)
        assert got == status, (path, headers, got, body)
    got, page = _http_status(f"{origin}/?token={TEST_TOKEN}")
    assert b"<title>Vantral operator console</title>" in page

    async def body():
        ws, online = await register(server.client_url)
        code = online["assistCode"]
        ws_origin = "ws" + origin[len("http"):]
        for url in (f"{ws_origin}/ws/operator?code={code}",
                    f"{ws_origin}/ws/operator?code={code}&token=not-the-token"):
            with pytest.raises(InvalidStatusCode) as refused:
                await websockets.connect(url, open_timeout=STEP)
            assert refused.value.status_code in (401, 403)
        op = await websockets.connect(f"{ws_origin}/ws/operator?code={code}&token={TEST_TOKEN}", open_timeout=STEP)
        assert (await recv_json(op))["event"] == "joined"
        await op.close()
        await ws.close()

    run(body())
    assert TEST_TOKEN not in server.stop()


def test_ice_servers_signalling_and_echo(start_server):
    server = start_server("--ice-server", "stun:127.0.0.1:3478",
                          "--ice-server", "turn:127.0.0.1:3478?transport=tcp,user,secret")
    ice = [{"urls": ["stun:127.0.0.1:3478"]},
           {"urls": ["turn:127.0.0.1:3478?transport=tcp"], "username": "user", "credential": "secret"}]

    async def body():
        ws, online = await register(server.client_url)
        op, joined = await join(server, online["assistCode"])
        assert joined["iceServers"] == ice
        connected = await recv_json(ws)
        assert (connected["type"], connected["iceServers"]) == ("server_connected", ice)

        # Offers and candidates reach the client with the session's id.
        offer = {"type": "rtc_offer", "sdp": "v=0\r\n", "sdpType": "offer"}
        candidate = {"type": "rtc_ice_candidate", "candidate": {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                                                                 "sdpMid": "0", "sdpMLineIndex": 0}}
        for message in (offer, candidate):
            await op.send(json.dumps({"cmd": "signal", "message": message}))
            assert await recv_json(ws) == {**message, "sessionId": connected["sessionId"]}
        for bad in ({"type": "task_start"}, "offer", None):
            await op.send(json.dumps({"cmd": "signal", "message": bad}))
            assert "rtc_offer" in (await next_op_event(op, "error"))["error"]

        # The client's answers come back as client messages.
        answer = {"type": "rtc_answer", "sdp": "v=0\r\n", "sdpType": "answer"}
        await ws.send(json.dumps(answer))
        assert (await next_op_event(op, "client_message"))["message"] == answer

        await op.send(json.dumps({"cmd": "echo", "id": 7}))
        assert await next_op_event(op, "echo") == {"event": "echo", "id": 7}
        await op.close()
        await ws.close()

    run(body())


@pytest.mark.parametrize("args", [["--ice-server", "http://x"], ["--ice-server", "stun:x,user"],
                                  ["--operator-token", "short"], ["--operator-token", "a b c d e f g h"]],
                         ids=["scheme", "two-parts", "short-token", "token-with-spaces"])
def test_bad_token_and_ice_options_are_refused(args):
    proc = subprocess.run([sys.executable, str(DEVSERVER), "--port", "0", "--exit-after", "1", *args],
                          capture_output=True, text=True, timeout=STEP)
    assert proc.returncode == 2 and proc.stdout == "", proc
