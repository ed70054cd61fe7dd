"""The client's WebRTC peer off the happy path, run inside a loopback-only
network namespace (test_client_webrtc.py starts it under `unshare --net`):
the reference server, the real client and aiortc as the operator's offerer.

usage: client_paths.py CASE CLIENT_EXE [--wine]
CASE:
  vanish    the offerer (a process of its own) is stopped, then killed: one
            "rtc_failed" with the lasting-disconnection reason, the server's
            relay takes over, the same shell answers over the relay with a
            counted run of marker lines, none lost or doubled
  heal      the offerer is stopped until the client has seen the connection
            drop, then resumed within the 2.5-second grace: no "rtc_failed",
            the session stays direct, the shell answers over the channel
  turn      through coturn (ICE servers from the server, the offerer with
            relayed candidates only): "rtc_connected" "turn"
  turn-lossy  3 minutes relayed at both ends: the client's coturn keeps
            allocations, permissions and channels 30 s and is reached
            through a UDP forwarder that drops everything both ways for 3 s
            every 30 s; the offerer's own coturn relays from 127.0.0.2 and
            refuses peers on 127.0.0.1 (the hosts), so only the client's
            relayed candidate reaches it: no "rtc_failed", the shell answers
            all along and at the end
  sessions  50 sessions (offer, connected, end): the client's threads and
            descriptors after the last are those after the first
Prints one JSON line of findings last; exit status 0 when every check held."""

import asyncio
import base64
import json
import os
import pathlib
import re
import shutil
import signal
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from client_session import OperatorSocket, census, start_xvfb, type_until  # noqa: E402  (pins aioice to loopback)
from client_offerer import add_candidate, make_offer  # noqa: E402
from rtc_offer import start_coturn, wait_for  # noqa: E402
from loopback_servers import LOSSY_COTURN, TURN_PASS, TURN_USER, Forwarder, free_port  # noqa: E402

sys.path.insert(0, str(HERE.parent))
from harness import DevServer, RunningClient  # noqa: E402
from conftest import ClientBuild  # noqa: E402
from test_connection import online, session_args  # noqa: E402

WAIT = 30
LASTING = "WebRTC ICE 连接持续中断"
GRACE = 2.5
# The stack's consent timing (webrtc/ice_agent.h): a connection whose last
# consent answer is this old counts as disconnected.
CONSENT_DISCONNECTED = 8.0
SESSIONS = 50


def commands(windows):
    """Per shell: (set a mark, its output), (read it back + counted markers), marker count."""
    if windows:
        return {"set": (b"set /a MARK=40000+2424\r", b"42424"),
                "check": (b"echo got-%MARK%\r", b"got-42424"),
                "markers": (b"for /L %i in (1,1,300) do @echo mark-%i\recho done-%OS%\r", b"done-Windows_NT"),
                "heal": (b"echo heal-%OS%\r", b"heal-Windows_NT"), "count": 300}
    return {"set": (b"export MARK=m-$((4000+242)); echo set-$MARK\n", b"set-m-4242"),
            "check": (b"echo got-$MARK\n", b"got-m-4242"),
            "markers": (b"seq 1 500 | sed 's/^/mark-/'; echo done-$((6*7))\n", b"done-42"),
            "heal": (b"echo heal-$((6*7))\n", b"heal-42"), "count": 500}


class Bench:
    """Server, client and the operator's socket of one run."""

    def __init__(self, build, findings, server_args=()):
        self.build, self.findings = build, findings
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="vantral-rtcpath-"))
        self.env = dict(os.environ, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / "config"),
                        XDG_STATE_HOME=str(self.home / "state"), XDG_RUNTIME_DIR=str(self.home), WINEDEBUG="-all")
        self.server = DevServer(*server_args)
        self.client = None
        self.op = None

    async def start(self):
        extra = []
        if self.build.windows:  # a shell that works under Wine
            shim = self.build.exe.parents[2] / "tests" / "conpty_shim.exe"
            extra = ["--shell", f"{self.build.path(shim)} cmd.exe"]
        self.client = RunningClient(self.build, session_args(self.build, self.home, self.server.client_url,
                                                             "--no-stdin", *extra), self.env, stdin=False)
        self.device = await asyncio.get_running_loop().run_in_executor(None, online, self.server, self.client)

    async def join(self, metrics=False):
        self.op = OperatorSocket(f"{self.server.operator_url}?code={self.device['assistCode']}"
                                 + ("&metrics=1" if metrics else ""))
        await self.op.open()
        return self.op

    def client_messages(self, type_):
        return [ev["message"] for ev in self.op.seen
                if ev.get("event") == "client_message" and (ev.get("message") or {}).get("type") == type_]

    def stop(self):
        if self.client:
            self.client.stop()
            self.findings["client_stdout_tail"] = self.client.stdout()[-600:]
            self.findings["client_stderr_tail"] = self.client.stderr()[-1500:]
        self.server.stop()
        shutil.rmtree(self.home, ignore_errors=True)


class ChildOfferer:
    """client_offerer.py as a process of its own, bridged to the operator's socket."""

    async def start(self, op):
        self.proc = await asyncio.create_subprocess_exec(
            sys.executable, str(HERE / "client_offerer.py"),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self.term = bytearray()
        self.checks = []  # monotonic times of answered checks
        self.opened = asyncio.Event()
        offer = asyncio.get_running_loop().create_future()
        self._pump_task = asyncio.get_running_loop().create_task(self._pump(offer))
        await op.command("signal", message={"type": "rtc_offer", "sdp": await asyncio.wait_for(offer, WAIT),
                                            "sdpType": "offer"})
        answer = await op.message("rtc_answer")
        await self.command("answer", sdp=answer["sdp"])

        async def trickle():
            while True:
                m = await op.message("rtc_ice_candidate", timeout=3600)
                await self.command("candidate", candidate=m.get("candidate"))
        self._trickle_task = asyncio.get_running_loop().create_task(trickle())

    async def _pump(self, offer):
        while line := await self.proc.stdout.readline():
            ev = json.loads(line)
            if ev["event"] == "offer":
                offer.set_result(ev["sdp"])
            elif ev["event"] == "open":
                self.opened.set()
            elif ev["event"] == "terminal":
                self.term.extend(base64.b64decode(ev["data"]))
            elif ev["event"] == "check":
                self.checks.append(ev["t"])

    async def command(self, cmd, **fields):
        self.proc.stdin.write((json.dumps({"cmd": cmd, **fields}) + "\n").encode())
        await self.proc.stdin.drain()

    async def send(self, data):
        await self.command("send", data=base64.b64encode(data).decode())

    async def next_check(self, timeout=WAIT):
        """The time of the next check the offerer answers from now on."""
        n = len(self.checks)
        if not await wait_for(lambda: len(self.checks) > n, timeout):
            raise TimeoutError("no connectivity check from the client")
        return self.checks[-1]

    def signal(self, sig):
        self.proc.send_signal(sig)

    async def kill(self):
        self._trickle_task.cancel()
        if self.proc.returncode is None:
            self.proc.kill()
        await self.proc.wait()
        self._pump_task.cancel()


async def direct_session(bench, findings, metrics=False):
    """Joined, offered, connected directly, and the shell set up over the channel."""
    op = await bench.join(metrics=metrics)
    child = ChildOfferer()
    await child.start(op)
    findings["mode"] = (await op.message("rtc_connected")).get("mode")
    await asyncio.wait_for(child.opened.wait(), WAIT)
    cmd, expected = commands(bench.build.windows)["set"]
    findings["shell_over_channel"] = await type_until(child.send, lambda: bytes(child.term), cmd, expected)
    return op, child


async def case_vanish(bench, findings):
    cmds = commands(bench.build.windows)
    op, child = await direct_session(bench, findings)
    if not (findings["mode"] == "direct" and findings["shell_over_channel"]):
        return False
    child.signal(signal.SIGSTOP)
    stopped = time.monotonic()
    failed = await op.message("rtc_failed", timeout=60)
    findings["failed_after_s"] = round(time.monotonic() - stopped, 1)
    findings["reason"] = failed.get("reason")
    findings["failed_session"] = failed.get("sessionId") == op_session(op)
    await child.kill()
    relay = await wait_event(op, "relay_started")
    findings["relay_by"] = relay.get("by")

    # The same shell over the relay: the mark set before, then a counted run.
    out = bytearray()
    seqs = []

    def relay_output():
        for ev in op.seen[relay_output.read:]:
            if ev.get("event") == "terminal_output":
                seqs.append(ev["seq"])
                out.extend(base64.b64decode(ev["data"]))
        relay_output.read = len(op.seen)
        return bytes(out)
    relay_output.read = 0

    async def relay_send(data):
        await op.command("terminalInput", data=base64.b64encode(data).decode())

    findings["mark_kept"] = await type_until(relay_send, relay_output, *cmds["check"])
    cmd, done = cmds["markers"]
    start = len(out)
    await relay_send(cmd)
    findings["markers_done"] = await wait_for(lambda: done in relay_output()[start:], WAIT * 2)
    marks = [int(n) for n in re.findall(rb"mark-(\d+)(?!\d)", relay_output()[start:])]
    findings["markers"] = len(marks)
    findings["markers_intact"] = marks == list(range(1, cmds["count"] + 1))
    if not findings["markers_intact"]:
        findings["markers_seen"] = marks[:20] + ["..."] + marks[-20:]
    findings["relay_seq_consecutive"] = seqs == list(range(1, len(seqs) + 1))
    findings["rtc_failed_count"] = len(bench.client_messages("rtc_failed"))
    return (findings["reason"] == LASTING and findings["failed_session"] and findings["relay_by"] == "rtc_failed"
            and findings["mark_kept"] and findings["markers_done"] and findings["markers_intact"]
            and findings["relay_seq_consecutive"] and findings["rtc_failed_count"] == 1)


def op_session(op):
    for ev in op.seen:
        if ev.get("event") == "joined":
            return ev.get("sessionId")
    return None


async def wait_event(op, name, timeout=WAIT):
    for i in range(int(timeout / 0.05)):
        for ev in op.seen:
            if ev.get("event") == name:
                return ev
        await asyncio.sleep(0.05)
    raise TimeoutError(f"no {name} event")


async def case_heal(bench, findings):
    cmds = commands(bench.build.windows)
    op, child = await direct_session(bench, findings, metrics=True)
    if not (findings["mode"] == "direct" and findings["shell_over_channel"]):
        return False

    def reports():
        return bench.client_messages("metric_report")

    await wait_for(lambda: reports(), WAIT)
    base = reports()[-1].get("reconnects", 0)
    # Stopped right after answering a consent check: the client counts the
    # connection as disconnected CONSENT_DISCONNECTED seconds after it.
    answered = await child.next_check()
    child.signal(signal.SIGSTOP)
    disconnect_due = answered + CONSENT_DISCONNECTED
    # Resumed once the client's own report shows the drop, or one second into
    # the grace, whichever is first (its reports come every 2 s, too seldom
    # to wait for alone).
    seen = await wait_for(lambda: reports()[-1].get("reconnects", 0) > base,
                          disconnect_due + 1.0 - time.monotonic())
    child.signal(signal.SIGCONT)
    resumed = time.monotonic()
    findings["resumed_after_disconnect_s"] = round(resumed - disconnect_due, 2)
    findings["drop_reported_before_resume"] = seen
    # Past the grace with margin: a report sent after then tells the mode and
    # the counters.
    settle = disconnect_due + GRACE + 2.0
    got = await wait_for(lambda: op.seen and any(
        ev.get("event") == "client_message" and (ev.get("message") or {}).get("type") == "metric_report"
        and ev.get("_at", 0) > settle for ev in op.seen), WAIT)
    late = [ev["message"] for ev in op.seen if ev.get("event") == "client_message"
            and (ev.get("message") or {}).get("type") == "metric_report" and ev.get("_at", 0) > settle]
    findings["late_report"] = late[-1] if got else None
    findings["disconnect_counted"] = bool(got) and late[-1].get("reconnects") == base + 1
    findings["still_direct"] = bool(got) and late[-1].get("mode") == "direct"
    findings["rtc_failed_count"] = len(bench.client_messages("rtc_failed"))
    cmd, expected = cmds["heal"]
    start = len(child.term)
    findings["shell_after_heal"] = await type_until(child.send, lambda: bytes(child.term[start:]), cmd, expected)
    await child.kill()
    return (findings["disconnect_counted"] and findings["still_direct"] and findings["rtc_failed_count"] == 0
            and findings["shell_after_heal"])


async def connect_in_process(op, ice_servers=(), relay_only=False, remote_relays_only=False):
    """aiortc in this process offers through the operator's socket; returns
    the peer, its channels and the trickling task once "rtc_connected" came.
    remote_relays_only: the client's host candidates are not given to aiortc
    (a TURN server that refuses them answers aiortc's channel binding 403,
    which aiortc does not survive)."""
    pc, channels, sdp = await make_offer(ice_servers, relay_only)
    await op.command("signal", message={"type": "rtc_offer", "sdp": sdp, "sdpType": "offer"})
    answer = await op.message("rtc_answer")
    from aiortc import RTCSessionDescription
    answer_sdp = answer["sdp"]
    if remote_relays_only:
        answer_sdp = "".join(l for l in answer_sdp.splitlines(keepends=True)
                             if not l.startswith("a=candidate:") or " typ relay" in l)
    await pc.setRemoteDescription(RTCSessionDescription(answer_sdp, "answer"))

    async def trickle():
        while True:
            m = await op.message("rtc_ice_candidate", timeout=3600)
            c = m.get("candidate") or {}
            if remote_relays_only and c.get("candidate") and " typ relay" not in c["candidate"]:
                continue
            await add_candidate(pc, m.get("candidate"))
    trickler = asyncio.get_running_loop().create_task(trickle())
    connected = await op.message("rtc_connected")
    return pc, channels, trickler, connected


async def case_turn(bench, findings):
    turn = start_coturn(bench.home)
    try:
        op = await bench.join()
        ice = [{"urls": "turn:127.0.0.1:3478", "username": "u", "credential": "p"}]
        pc, channels, trickler, connected = await connect_in_process(op, ice, relay_only=True)
        findings["mode"] = connected.get("mode")
        pair = pc.sctp.transport.transport.iceGatherer._connection._nominated.get(1)
        findings["offerer_pair"] = pair and [pair.local_candidate.type, pair.remote_candidate.type]
        term = bytearray()
        channels["terminal"].on("message", lambda m: term.extend(m if isinstance(m, bytes) else m.encode()))
        cmd, expected = commands(bench.build.windows)["heal"]

        async def send(data):
            channels["terminal"].send(data)
        findings["shell_over_turn"] = await type_until(send, lambda: bytes(term), cmd, expected)
        trickler.cancel()
        await pc.close()
        return findings["mode"] == "turn" and findings["shell_over_turn"] and \
            bool(findings["offerer_pair"]) and findings["offerer_pair"][0] == "relay"
    finally:
        turn.kill()
        turn.wait()


LOSSY_MINUTES = 3


async def case_turn_lossy(bench, findings):
    """The relayed session through refreshes and loss bursts (see the usage)."""
    op = await bench.join()
    ice = [{"urls": f"turn:127.0.0.1:{bench.turn_port}", "username": TURN_USER, "credential": TURN_PASS}]
    pc, channels, trickler, connected = await connect_in_process(op, ice, relay_only=True, remote_relays_only=True)
    findings["mode"] = connected.get("mode")
    term = bytearray()
    channels["terminal"].on("message", lambda m: term.extend(m if isinstance(m, bytes) else m.encode()))

    async def send(data):
        channels["terminal"].send(data)
    windows = bench.build.windows
    bursts = asyncio.get_running_loop().create_task(bench.forwarder.bursts())
    asked = answered = 0
    start = time.monotonic()
    try:
        while time.monotonic() - start < LOSSY_MINUTES * 60:
            asked += 1
            cmd = (f"set /a {asked}*1000+7\r" if windows else f"echo lossy-$(({asked}*1000+7))\n").encode()
            want = (f"{asked * 1000 + 7}" if windows else f"lossy-{asked * 1000 + 7}").encode()
            answered += await type_until(send, lambda: bytes(term), cmd, want)
            await asyncio.sleep(5)
    finally:
        bursts.cancel()
        bench.forwarder.dropping = False
    cmd, expected = commands(windows)["heal"]
    findings["shell_at_end"] = await type_until(send, lambda: bytes(term), cmd, expected)
    findings.update(asked=asked, answered=answered, dropped=bench.forwarder.dropped,
                    rtc_failed_count=len(bench.client_messages("rtc_failed")),
                    refreshes=bench.forwarder.refreshes)
    trickler.cancel()
    await pc.close()
    return (findings["mode"] == "turn" and findings["rtc_failed_count"] == 0 and answered == asked
            and findings["dropped"] > 0 and findings["refreshes"] > 0 and findings["shell_at_end"])


def client_pid(bench):
    """The client's process (under Wine: the Linux process running the .exe)."""
    root = bench.client.proc.pid
    family, frontier = {root}, [root]
    while frontier:  # descendants of the started process
        parent = frontier.pop()
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    stat = pathlib.Path(f"/proc/{d}/stat").read_text()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == parent and int(d) not in family:
                    family.add(int(d))
                    frontier.append(int(d))
    for pid in sorted(family):
        try:
            if b"vantral-client" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
                return pid
        except OSError:
            pass
    return root


async def settled_census(pid, target=None, timeout=WAIT):
    """The census once it holds still for a second (or reaches `target`)."""
    end = time.monotonic() + timeout
    last, since = census(pid), time.monotonic()
    while time.monotonic() < end:
        await asyncio.sleep(0.2)
        now = census(pid)
        if target is not None and now == target:
            return now
        if now != last:
            last, since = now, time.monotonic()
        elif target is None and time.monotonic() - since >= 1.0:
            return now
    return last


async def case_sessions(bench, findings):
    pid = client_pid(bench)
    findings["before"] = census(pid)
    started = time.monotonic()
    for i in range(1, SESSIONS + 1):
        findings["session"] = i
        op = await bench.join()
        try:
            pc, channels, trickler, connected = await connect_in_process(op)
        except TimeoutError:
            findings["events"] = [ev.get("event") + ":" + str((ev.get("message") or {}).get("type"))
                                  for ev in op.seen]
            raise
        if connected.get("mode") != "direct":
            findings["failed_session"] = i
            return False
        if i == 1:  # the census sees a live peer: its threads and sockets
            findings["during_first"] = census(pid)
        trickler.cancel()
        await op.command("end", reason="session over")
        await op.ws.wait_closed()
        # The offerer leaves once the client has ended the session (else the
        # closing channels are a failure of the session still on).
        if not await wait_for(lambda: bench.client.stdout().count("\n会话结束：") >= i, WAIT):
            findings["client_kept_session"] = i
            return False
        await pc.close()
        if i == 1:
            findings["after_first"] = await settled_census(pid)
    findings["sessions_s"] = round(time.monotonic() - started, 1)
    findings["after_last"] = await settled_census(pid, target=findings["after_first"])
    sees_peer = all(d > a for d, a in zip(findings["during_first"][:3:2], findings["after_first"][:3:2]))
    findings["census_sees_a_peer"] = sees_peer
    return sees_peer and findings["after_last"] == findings["after_first"]


CASES = {"vanish": case_vanish, "heal": case_heal, "turn": case_turn, "turn-lossy": case_turn_lossy,
         "sessions": case_sessions}


async def run(case, build, findings):
    server_args, turn, forwarder = (), None, None
    if case == "turn":
        server_args = ("--ice-server", "turn:127.0.0.1:3478,u,p")
    elif case == "turn-lossy":
        # The client's coturn (short lifetimes, behind the forwarder) relays
        # from 127.0.0.3; the offerer's, which keeps the defaults (aioice
        # refreshes no permission), from 127.0.0.2 and to relays only.
        workdir = tempfile.mkdtemp(prefix="vantral-lossy-")
        port, op_port = free_port(), free_port()
        for side in ("client", "operator"):
            os.makedirs(f"{workdir}/{side}")
        turn = [start_coturn(f"{workdir}/client", port, extra=LOSSY_COTURN, relay_ip="127.0.0.3"),
                start_coturn(f"{workdir}/operator", op_port, extra=["--denied-peer-ip=127.0.0.1"],
                             relay_ip="127.0.0.2")]
        forwarder = Forwarder(("127.0.0.1", port))
        await forwarder.start()
        server_args = ("--ice-server", f"turn:127.0.0.1:{forwarder.port},{TURN_USER},{TURN_PASS}")
    bench = Bench(build, findings, server_args)
    if turn:
        bench.turn_port, bench.forwarder = op_port, forwarder
    try:
        await bench.start()
        return await CASES[case](bench, findings)
    finally:
        if bench.op:  # an open operator socket holds the server's stop for seconds
            await asyncio.wait_for(bench.op.ws.close(), 10)
        bench.stop()
        if turn:
            forwarder.close()
            for t in turn:
                t.kill()
                t.wait()
            shutil.rmtree(workdir, ignore_errors=True)


def main():
    case, exe = sys.argv[1], pathlib.Path(sys.argv[2])
    windows = "--wine" in sys.argv
    build = ClientBuild("windows-x64" if windows else "linux", exe, exe.parent, windows)
    findings = {"case": case, "build": build.name}
    xvfb = None
    if not os.environ.get("DISPLAY"):
        xvfb, os.environ["DISPLAY"] = start_xvfb()
    started = time.monotonic()
    try:
        ok = asyncio.run(asyncio.wait_for(run(case, build, findings), 400))
    except Exception as e:
        findings["error"] = f"{type(e).__name__}: {e}"
        ok = False
    finally:
        if xvfb:
            xvfb.kill()
            xvfb.wait()
    findings["seconds"] = round(time.monotonic() - started, 1)
    findings["ok"] = bool(ok)
    print(json.dumps(findings), flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
