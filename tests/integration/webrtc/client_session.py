"""One assistance session over WebRTC, run inside a loopback-only network
namespace (test_client_webrtc.py starts it under `unshare --net`): the
reference server, the real client and aiortc as the operator's offerer.

usage: client_session.py CLIENT_EXE [--wine]
Prints one JSON line of findings last; exit status 0 when every check held."""

import asyncio
import base64
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import websockets  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from harness import DevServer, RunningClient  # noqa: E402
from conftest import ClientBuild, base_args  # noqa: E402
from test_connection import online, session_args  # noqa: E402
from client_offerer import add_candidate  # noqa: E402

LABELS = ("terminal", "control-v1", "screen-v1")
WAIT = 30


class OperatorSocket:
    """The operator's socket on the reference server; every event is kept in
    `seen`, and each waiter is woken by every new one."""

    def __init__(self, url):
        self.url = url
        self.seen = []
        self.changed = asyncio.Condition()

    async def open(self):
        self.ws = await websockets.connect(self.url, max_size=None)
        asyncio.get_running_loop().create_task(self._pump())

    async def _pump(self):
        try:
            async for raw in self.ws:
                ev = json.loads(raw)
                ev["_at"] = time.monotonic()  # when it arrived
                async with self.changed:
                    self.seen.append(ev)
                    self.changed.notify_all()
        except websockets.ConnectionClosed:
            pass

    async def command(self, cmd, **fields):
        await self.ws.send(json.dumps({"cmd": cmd, **fields}))

    async def message(self, type_, timeout=WAIT):
        """The next client message of this type (earlier ones count too)."""
        end = time.monotonic() + timeout
        i = 0
        async with self.changed:
            while True:
                while i < len(self.seen):
                    ev = self.seen[i]
                    i += 1
                    m = ev.get("message") if ev.get("event") == "client_message" else None
                    if m and m.get("type") == type_ and not ev.get("_taken"):
                        ev["_taken"] = True
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {type_} from the client")
                try:
                    await asyncio.wait_for(self.changed.wait(), left)
                except asyncio.TimeoutError:
                    pass


async def screen_image(frames, request_id, chunk_count, timeout):
    """One picture from the "screen-v1" mux frames received so far (a list
    that grows meanwhile): its chunks, tagged with the request's id, gathered
    until all chunk_count came or the timeout passed; returns (the bytes
    joined in order, the chunks by index)."""
    tag = hashlib.sha256(request_id.encode()).digest()[:16]
    end = time.monotonic() + timeout
    chunks = {}
    while time.monotonic() < end:
        for m in frames:
            if len(m) >= 32 and m[:4] == b"VT2\x00" and m[5] == 3 and m[16:32] == tag:
                chunks[int.from_bytes(m[8:12], "big")] = m[32:]
        if len(chunks) >= chunk_count:
            break
        await asyncio.sleep(0.05)
    return b"".join(chunks[i] for i in sorted(chunks)), chunks


def census(pid):
    """(threads, descriptors, sockets) of a process."""
    fds = os.listdir(f"/proc/{pid}/fd")
    sockets = 0
    for fd in fds:
        try:
            sockets += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return len(os.listdir(f"/proc/{pid}/task")), len(fds), sockets


async def type_until(send, output, command, expected, timeout=WAIT * 2):
    """Sends `command` until `expected` shows in output(); the first input
    starts the shell, and a slow start (cmd.exe under Wine) may miss it."""
    end = time.monotonic() + timeout
    next_try = 0
    while expected not in output() and time.monotonic() < end:
        if time.monotonic() >= next_try:
            await send(command)
            next_try = time.monotonic() + 5
        await asyncio.sleep(0.05)
    return expected in output()


def start_xvfb():
    for d in range(90, 130):
        if not os.path.exists(f"/tmp/.X11-unix/X{d}") and not os.path.exists(f"/tmp/.X{d}-lock"):
            break
    proc = subprocess.Popen(["Xvfb", f":{d}", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{d}"):
            break
        time.sleep(0.05)
    return proc, f":{d}"


async def session(build, findings):
    home = pathlib.Path(tempfile.mkdtemp(prefix="vantral-rtc-"))
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
               XDG_STATE_HOME=str(home / "state"), XDG_RUNTIME_DIR=str(home), WINEDEBUG="-all")
    server = DevServer()
    client = None
    pc = None
    op = None
    try:
        extra = []
        if build.windows:  # a shell that works under Wine (as the relay's terminal tests use)
            extra = ["--shell", f"{build.path(build.exe.parents[2] / 'tests' / 'conpty_shim.exe')} cmd.exe"]
        client = RunningClient(build, session_args(build, home, server.client_url, "--no-stdin", *extra), env,
                               stdin=False)
        dev = await asyncio.get_running_loop().run_in_executor(None, online, server, client)
        op = OperatorSocket(f"{server.operator_url}?code={dev['assistCode']}")
        await op.open()

        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        # The three channels in an order of our own, then two the client must
        # close at once without counting them: an unknown label and a second
        # "terminal".
        channels = {label: pc.createDataChannel(label) for label in reversed(LABELS)}
        refused = [pc.createDataChannel("bogus-v9"), pc.createDataChannel("terminal")]
        term_out, screen_chunks = bytearray(), []
        channels["terminal"].on("message", lambda m: term_out.extend(m if isinstance(m, bytes) else m.encode()))
        channels["screen-v1"].on("message", lambda m: screen_chunks.append(m))
        await pc.setLocalDescription(await pc.createOffer())
        # The offer's candidates travel ahead of it, trickled: the client keeps
        # them until it has answered, then applies them.
        sdp = pc.localDescription.sdp.splitlines()
        mid = next(l.split(":", 1)[1] for l in sdp if l.startswith("a=mid:"))
        early = [l[2:] for l in sdp if l.startswith("a=candidate:")]
        findings["early_candidates"] = len(early)
        for text in early:
            await op.command("signal", message={"type": "rtc_ice_candidate", "candidate": {
                "candidate": text, "sdpMid": mid, "sdpMLineIndex": 0}})
        bare = "".join(l + "\r\n" for l in sdp if not l.startswith(("a=candidate:", "a=end-of-candidates")))
        await op.command("signal", message={"type": "rtc_offer", "sdp": bare, "sdpType": "offer"})
        answer = await op.message("rtc_answer")
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))

        async def trickle():
            while True:
                m = await op.message("rtc_ice_candidate", timeout=3600)
                await add_candidate(pc, m.get("candidate"))
        trickler = asyncio.get_running_loop().create_task(trickle())

        connected = await op.message("rtc_connected")
        findings["mode"] = connected.get("mode")
        findings["channels_open"] = all(c.readyState == "open" for c in channels.values())
        end = time.monotonic() + WAIT
        while any(c.readyState != "closed" for c in refused) and time.monotonic() < end:
            await asyncio.sleep(0.05)
        findings["refused_closed"] = [c.readyState for c in refused] == ["closed", "closed"]

        # The shell over the "terminal" channel.
        # The expected text appears only in the command's output, not in its echo.
        if build.windows:
            command, expected = b"echo rtc-%OS%-ok\r", b"rtc-Windows_NT-ok"
        else:
            command, expected = b"echo rtc-$((6*7))-ok\n", b"rtc-42-ok"
        async def send_terminal(data):
            channels["terminal"].send(data)

        findings["shell_echo"] = await type_until(send_terminal, lambda: term_out, command, expected)
        if not findings["shell_echo"]:
            findings["terminal_tail"] = term_out[-300:].decode("utf-8", "replace")

        # A capture: chunks over "screen-v1", joined to the announced SHA-256.
        if findings.get("capture_wanted", True):
            rid = "rtc-shot-1"
            await op.command("send", message={"type": "ui_request", "requestId": rid, "action": "capture"})
            start = await op.message("ui_frame_start", timeout=40)
            data, chunks = await screen_image(screen_chunks, rid, start.get("chunkCount", 1 << 30), 40)
            findings["capture_chunks"] = len(chunks)
            findings["capture_bytes"] = len(data)
            findings["capture_intact"] = (len(data) == start.get("byteCount")
                                          and hashlib.sha256(data).hexdigest() == start.get("sha256"))
            # The replies carry the device id the server gave this session.
            joined = next(ev for ev in op.seen if ev.get("event") == "joined")
            end_msg = await op.message("ui_frame_end", timeout=40)
            findings["capture_device_ids"] = [start.get("deviceId"), end_msg.get("deviceId"), joined["deviceId"]]
            findings["capture_intact"] = findings["capture_intact"] and \
                start.get("deviceId") == end_msg.get("deviceId") == joined["deviceId"]
        # The shell ends on input from the channel: the end notice follows.
        if findings["shell_echo"]:
            channels["terminal"].send(b"exit\r" if build.windows else b"exit\n")
            ended = await op.message("client_session_ended")
            findings["end_notice"] = ended.get("reason")
        trickler.cancel()
        await pc.close()
        pc = None
        return findings["mode"] == "direct" and findings["channels_open"] and findings["shell_echo"] and \
            findings["refused_closed"] and findings["early_candidates"] > 0 and \
            findings.get("end_notice") == "shell 已关闭" and findings.get("capture_intact", True)
    finally:
        if op:  # what the operator saw last, for a run that failed
            findings["operator_tail"] = [(ev.get("event"), (ev.get("message") or {}).get("type"))
                                         for ev in op.seen[-12:]]
        if pc:
            await pc.close()
        if client:
            findings["client_exit"] = client.proc.poll()  # None: still running when the session ended
            client.stop()
            findings["client_stdout_tail"] = client.stdout()[-600:]
            findings["client_stderr_tail"] = client.stderr()[-1500:]
        server.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    exe = pathlib.Path(sys.argv[1])
    windows = "--wine" in sys.argv
    build = ClientBuild("windows-x64" if windows else "linux", exe, exe.parent, windows)
    findings = {"build": build.name}
    xvfb = None
    if not os.environ.get("DISPLAY"):
        xvfb, os.environ["DISPLAY"] = start_xvfb()
    try:
        ok = asyncio.run(asyncio.wait_for(session(build, findings), 150))
    except Exception as e:
        findings["error"] = f"{type(e).__name__}: {e}"
        ok = False
    finally:
        if xvfb:
            xvfb.kill()
            xvfb.wait()
    findings["ok"] = bool(ok)
    print(json.dumps(findings), flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
