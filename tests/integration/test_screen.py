"""Screenshots and input over the WebSocket relay, against the reference
server, on the X display the test script provides (Xvfb; the Windows build
sees it through Wine)."""
import hashlib
import os
import struct
import subprocess
import sys
import time

import pytest

from harness import DEVSERVER, DevServer
from test_terminal import relay_session


@pytest.fixture
def server():
    s = DevServer()
    yield s
    s.stop()


def image_size(data):
    """(width, height) of a PNG or baseline/progressive JPEG."""
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    assert data[:2] == b"\xff\xd8", "neither PNG nor JPEG"
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header in the JPEG")


def screen_size():
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True, env=os.environ).stdout
    for line in out.splitlines():
        if "dimensions:" in line:
            w, h = line.split()[1].split("x")
            return int(w), int(h)
    raise AssertionError("xdpyinfo shows no screen size")


class Requests:
    """Screen requests through an operator; keeps the screenshots and results
    that arrive while it waits for a request's final message."""

    def __init__(self, op, server, code):
        self.op, self.server, self.code, self.n = op, server, code, 0
        self.images, self.results = {}, {}

    def _keep(self, e):
        if e.get("event") == "screen_image":
            self.images[e["requestId"]] = e
        elif e.get("event") == "client_message" and (e.get("message") or {}).get("type") == "ui_action_result":
            self.results[e["message"]["requestId"]] = e["message"]
        return e

    def final(self, request_id):
        ev = self.op.wait_event(lambda e: self._keep(e).get("event") == "client_message"
                                and (e.get("message") or {}).get("requestId") == request_id
                                and e["message"].get("type") in ("ui_frame_end", "ui_error"), timeout=40)
        # Every reply of the session carries the device id the server gave it.
        assert ev["message"].get("deviceId") == self.op.device_id, ev["message"]
        assert not self.op.foreign_ui_replies, self.op.foreign_ui_replies
        return ev["message"]

    def image(self, request_id):
        ev = self.images.get(request_id) or self.op.wait_event(
            lambda e: self._keep(e).get("event") == "screen_image" and e.get("requestId") == request_id, timeout=40)
        assert ev["verified"], ev
        import urllib.request
        with urllib.request.urlopen(f"{self.server.http_url}/devices/{self.code}/images/{request_id}") as r:
            data = r.read()
        assert hashlib.sha256(data).hexdigest() == ev["sha256"]
        return data

    def run(self, action, **fields):
        self.n += 1
        rid = f"{action}-{self.n}"
        self.op.send({"type": "ui_request", "requestId": rid, "action": action, **fields})
        return rid, self.final(rid)


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs the test script's X display")
@pytest.mark.cost(linux=6, windows=12)
def test_capture_and_input_with_readback(client, home, env, server):
    width, height = screen_size()
    c, op = relay_session(client, home, env, server)
    try:
        code = server.devices()[0]["assistCode"]
        req = Requests(op, server, code)

        # Input before any capture is refused.
        rid, final = req.run("move", x=1, y=1)
        assert (final["type"], final["status"], final["error"]) == (
            "ui_error", "failed", "screen layout is stale; capture again before input")

        # The whole screen with the defaults: JPEG, not wider than 1920.
        rid, final = req.run("capture")
        assert final["type"] == "ui_frame_end", final
        assert (final["displayId"], final["imageFormat"]) == ("primary", "jpeg")
        assert image_size(req.image(rid)) == (min(width, 1920), height * min(width, 1920) // width)

        # Scaled to 640 as PNG: the image's points map back to the screen.
        rid, final = req.run("capture", maxWidth=640, imageFormat="PNG")
        assert final["imageFormat"] == "png"
        data = req.image(rid)
        assert data[:4] == b"\x89PNG" and image_size(data) == (640, height * 640 // width)
        rid, final = req.run("move", x=320, y=100, delayMs=0, maxWidth=640, imageFormat="png")
        result = req.results[rid]
        assert (result["requestId"], result["x"], result["y"]) == (rid, 320 * width // 640, 100 * width // 640)
        assert final["type"] == "ui_frame_end"  # the readback
        req.image(rid)

        # A key tap and a click right after the readback (which refreshed the geometry).
        rid, final = req.run("key", key="shift", maxWidth=640)
        assert final["type"] == "ui_frame_end", final
        rid, final = req.run("click", x=10, y=10, button="left", clicks=1, maxWidth=640)
        assert final["type"] == "ui_frame_end", final

        # Asking again about a finished request replays its final message
        # and sends no image again.
        def binary_frames():
            return sum(1 for f in server.get(f"/devices/{code}/frames") if f["kind"] == "binary")
        before = binary_frames()
        op.send({"type": "ui_request", "requestId": rid, "action": "capture"})
        assert req.final(rid) == final
        op.send({"type": "ui_cancel", "requestId": rid})
        assert req.final(rid) == final
        assert binary_frames() == before
    finally:
        op.close()
        c.stop()


def test_no_display_is_a_clear_error(client, home, env, server):
    if client.windows:
        pytest.skip("Wine always has its display")
    env = dict(env)
    env.pop("DISPLAY", None)
    c, op = relay_session(client, home, env, server)
    try:
        req = Requests(op, server, server.devices()[0]["assistCode"])
        rid, final = req.run("capture")
        assert (final["type"], final["status"]) == ("ui_error", "failed")
        assert final["error"].startswith("desktop: X display is unavailable"), final
        assert c.proc.poll() is None
    finally:
        op.close()
        c.stop()


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs the test script's X display")
@pytest.mark.cost(8)
def test_operator_console_saves_a_screenshot(client, home, env, server, tmp_path):
    if client.windows:
        pytest.skip("the console is the same for both builds")
    from test_connection import online, session_args
    from harness import RunningClient
    c = RunningClient(client, session_args(client, home, server.client_url, "--no-stdin"), env, stdin=False)
    try:
        code = online(server, c)["assistCode"]
        console = subprocess.run(
            [sys.executable, str(DEVSERVER.parent / "operator.py"), "--code", code, "--url", server.operator_url,
             "--save-dir", str(tmp_path), "--linger", "8"],
            input=b"/capture 400 png\n", capture_output=True, timeout=60)
        saved = list(tmp_path.glob("screen-*.png"))
        assert len(saved) == 1, console.stderr.decode()
        assert image_size(saved[0].read_bytes())[0] == 400
        assert b"digest ok" in console.stderr
    finally:
        c.stop()
