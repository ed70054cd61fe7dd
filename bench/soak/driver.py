"""The soak and fault driver (started by run.sh inside a loopback-only network
namespace). One reference server, one client kept running with --reconnect,
coturn with short allocation lifetimes, Xvfb, and a scripted operator:
aiortc in this process offers WebRTC through the server's operator socket,
or asks for the WebSocket relay.

For the given minutes it runs, in an order drawn from the seed, assistance
sessions (marker bursts, typed keystrokes with echo checks, live view,
clicks with readback, tasks) and faults (server killed and restarted,
server stalled past the client's read watchdog, the operator's UDP
blackholed, a TURN-only session, the client killed during a task and
started again), checks after every step, samples the client's resources
every 10 seconds and writes the figures as JSON.

usage: driver.py --minutes N --seed S --json FILE [--faults k1,k2] [--windows]
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration" / "webrtc"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))
sys.path.insert(0, str(ROOT / "tests" / "integration" / "webrtc_ice"))
from client_session import OperatorSocket, census as process_census, screen_image  # noqa: E402  (pins aioice)
from loopback_servers import stop_process  # noqa: E402
from client_offerer import add_candidate, make_offer  # noqa: E402
from aiortc import RTCSessionDescription  # noqa: E402

DEVSERVER = ROOT / "tools" / "devserver" / "devserver.py"
LINUX_CLIENT = pathlib.Path(os.environ.get("VANTRAL_CLIENT", ROOT / "build/linux/src/client/vantral-client"))
WINDOWS_BUILD = pathlib.Path(os.environ.get("VANTRAL_WINDOWS_BUILD", ROOT / "build/windows-x64"))
WINDOWS_CLIENT = WINDOWS_BUILD / "src/client/vantral-client.exe"
CONPTY_SHIM = WINDOWS_BUILD / "tests/conpty_shim.exe"       # the shell's console under Wine (see the tool)
TASK_CHILD = WINDOWS_BUILD / "tests/unit/taskexec/task_child.exe"  # sleeps and line floods for Windows tasks
WINE64 = "/usr/lib/wine/wine64"
CLIENT_PORT, OPERATOR_PORT, TURN_PORT = 8765, 8766, 3478
TURN_LIFETIME = int(os.environ.get("SOAK_TURN_LIFETIME", "20"))  # seconds: coturn's largest allocation lifetime
TURN_RELAY_PORTS = (49152, 49999)
EPHEMERAL_PORTS = (32768, 48999)  # set in the namespace, below the relay ports
TURN_HOLD = 55              # seconds a TURN-only session is kept busy (more than two lifetimes)
WATCHDOG = 45               # the client's read watchdog
STALL = WATCHDOG + 8        # how long the stalled server reads nothing
RECONNECT_SLACK = 10.0      # dial, handshake and registration on a loaded machine, past the announced wait
SAMPLE_EVERY = 10.0
MEMORY_WINDOW = 45 * 60
WAIT = 45
SCREEN = (1024, 768)
TASK_UNKNOWN_ERROR = "client restarted before terminal state was confirmed"
FAULTS = ("server_kill", "ws_stall", "udp_blackhole", "turn_session", "client_kill")


def now():
    return time.monotonic()


class Lines:
    """Lines of one stream, each with the monotonic time it was read."""

    def __init__(self, stream, sink=None):
        self.lines = []
        self.lock = threading.Lock()
        self.sink = sink
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", "replace")
            with self.lock:
                self.lines.append((now(), text))
            if self.sink:
                self.sink.write(text)
                self.sink.flush()

    def since(self, t):
        with self.lock:
            return [(at, line) for at, line in self.lines if at >= t]

    def all(self):
        with self.lock:
            return list(self.lines)


class Server:
    """The reference server on fixed ports (the namespace is ours), restartable
    with the same operator token; its events are kept across restarts."""

    def __init__(self, work, token, minutes):
        self.work, self.token, self.minutes = work, token, minutes
        self.events = []   # (t, event) over every run of the server
        self.lock = threading.Lock()
        self.proc = None
        self.runs = 0

    def start(self):
        self.runs += 1
        cmd = ["/usr/bin/python3", str(DEVSERVER), "--port", str(CLIENT_PORT), "--operator-port", str(OPERATOR_PORT),
               "--operator-token", self.token, "--ice-server", f"turn:127.0.0.1:{TURN_PORT},u,p",
               "--exit-after", str(int(self.minutes * 60 + 1800))]
        err = open(self.work / f"devserver-{self.runs}.err", "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        err.close()
        first = self.proc.stdout.readline()
        if not first:
            raise RuntimeError("the reference server did not start: " + (self.work / f"devserver-{self.runs}.err").read_text())
        info = json.loads(first)
        self.client_url, self.operator_url, self.http_url = info["clientURL"], info["operatorURL"], info["httpURL"]
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        for raw in iter(proc.stdout.readline, b""):
            try:
                ev = json.loads(raw)
            except ValueError:
                continue
            with self.lock:
                self.events.append((now(), ev))

    def registrations(self, after=0.0):
        with self.lock:
            return [(t, ev) for t, ev in self.events if ev.get("event") == "client_registered" and t >= after]

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            stop_process(self.proc)

    def get(self, path):
        with urllib.request.urlopen(self.http_url + path, timeout=20) as r:
            return r.read()


class Client:
    """The client under test, kept running with --reconnect; restartable with
    the same device id and task journal. Windows: the x64 client under Wine
    (the run's own prefix and wineserver, on the run's display), its shell
    cmd.exe, its paths as Wine's Z: drive shows them."""

    def __init__(self, work, windows, display, wine_env=None):
        self.work, self.windows = work, windows
        self.home = work / "home"
        self.home.mkdir(exist_ok=True)
        self.env = dict(os.environ, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / "config"),
                        XDG_STATE_HOME=str(self.home / "state"), XDG_RUNTIME_DIR=str(self.home),
                        SHELL="/bin/bash", DISPLAY=display, WINEDEBUG="-all")
        self.env.update(wine_env or {})
        self.proc = None
        self.runs = 0
        self.out = self.err = None
        self.history = []  # (pid, started, out Lines, err Lines)

    def start(self):
        self.runs += 1
        path = winpath if self.windows else str
        args = ["--server", f"ws://127.0.0.1:{CLIENT_PORT}/ws/client", "--reconnect",
                "--device-id-file", path(self.home / "device-id"), "--task-data-dir", path(self.home / "tasks"),
                "--allow-sleep", "--no-stdin", "--quiet"]
        if self.windows:
            args += ["--shell", f"{winpath(CONPTY_SHIM)} cmd.exe"]
        program = [WINE64, str(WINDOWS_CLIENT)] if self.windows else [str(LINUX_CLIENT)]
        self.proc = subprocess.Popen(program + args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        log = open(self.work / f"client-{self.runs}.err", "w")
        self.out, self.err = Lines(self.proc.stdout), Lines(self.proc.stderr, log)
        self.history.append((self.proc.pid, now(), self.out, self.err))

    @property
    def pid(self):
        return self.proc.pid

    def children(self):
        """Every live descendant of the client process."""
        kids, frontier = set(), [self.pid]
        parents = {}
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    stat = pathlib.Path(f"/proc/{d}/stat").read_text()
                    parents.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(d))
                except OSError:
                    pass
        while frontier:
            for k in parents.get(frontier.pop(), []):
                if k not in kids:
                    kids.add(k)
                    frontier.append(k)
        return kids

    def kill(self):
        """SIGKILL. Under Wine, of the client's Wine process and whatever
        Linux children it has (Wine starts Windows processes apart)."""
        kids = self.children() if self.windows else ()
        self.proc.kill()
        for k in kids:
            try:
                os.kill(k, signal.SIGKILL)
            except OSError:
                pass
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            stop_process(self.proc)


def census(pid):
    """(resident KiB, threads, descriptors, sockets) of a process, or None."""
    try:
        rss = next(int(l.split()[1]) for l in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
                   if l.startswith("VmRSS:"))
        return (rss, *process_census(pid))
    except (OSError, StopIteration):
        return None


def slope_per_hour(points):
    """Least-squares slope of (t seconds, value) points, per hour."""
    if len(points) < 3:
        return None
    mt = statistics.fmean(t for t, _ in points)
    mv = statistics.fmean(v for _, v in points)
    den = sum((t - mt) ** 2 for t, _ in points)
    if den == 0:
        return None
    return sum((t - mt) * (v - mv) for t, v in points) / den * 3600


def parse_duration(text):
    """The client's duration text (850ms, 1.052s, 1m30s, 1h0m0s) in seconds."""
    total = 0.0
    for num, unit in re.findall(r"([0-9.]+)(h|ms|m|s|µs|us|ns)", text):
        total += float(num) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}[unit]
    return total


class StepFailed(Exception):
    pass


# A pseudo console (cmd.exe under Wine) hides and shows the cursor around
# every echoed key and line, and moves the cursor over a typed space: the
# checks read the text without its controls, a move right as its spaces.
CONTROLS = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])|\x1b\][^\x07]*\x07")


def plain(out):
    return CONTROLS.sub(lambda m: b" " * int(m.group(1) or 1) if m.group(2) == b"C" and m.group(1).isdigit()
                        or m.group(2) == b"C" and not m.group(1) else b"", out)


def winpath(p):
    """A host path as a Windows program under Wine sees it."""
    return "Z:" + str(p).replace("/", "\\")


class PosixCommands:
    """What the operator types into bash and what the tasks run (Linux)."""

    enter = "\n"

    def __init__(self, work):
        self.ran_log = work / "ran.log"

    def set_var(self, name, value):
        return f"export {name}={value}"

    def var(self, name):
        return f"${name}"

    def answer(self, word, a, b):
        """A command whose output is f"{word}-{a + b}", which its echo does not contain."""
        return f"echo {word}-$(({a}+{b}))"

    def burst(self, tag, n):
        """n lines f"{tag}-{i}" (i = 1..n), then f"end-{tag}-42"."""
        return f"seq 1 {n} | sed 's/^/{tag}-/'; echo end-{tag}-$((6*7))"

    def task(self, tid, kind):
        return f"echo {tid} >> {self.ran_log}; " + {
            "short": "echo short-ok", "long": "sleep 4; echo long-ok", "sleep60": "sleep 60",
            "sleep30": "sleep 30", "failed": "exit 3"}[kind]


class WindowsCommands:
    """The same for cmd.exe (the Windows client under Wine): sums come from a
    caret that cmd drops (the typed "ks1-^5" echoes with the caret, prints
    without it), lines and sleeps from the task runner's helper program."""

    enter = "\r"  # the console's Enter key

    def __init__(self, work):
        self.ran_log = work / "ran.log"
        self.child = winpath(TASK_CHILD)

    def set_var(self, name, value):
        return f"set {name}={value}"

    def var(self, name):
        return f"%{name}%"

    def answer(self, word, a, b):
        s = str(a + b)
        return f"echo {word}-{s[0]}^{s[1:]}"

    def burst(self, tag, n):
        # for /L prints a few hundred lines a second under Wine: the marker
        # lines are the helper's numbered lines, fenced by the tag.
        return f"echo beg-{tag}-^42 & {self.child} lines {n} & echo end-{tag}-^42"

    def task(self, tid, kind):
        return f"echo {tid}>> {winpath(self.ran_log)} & " + {
            "short": "echo short-ok", "long": f"{self.child} sleep 4000 & echo long-ok",
            "sleep60": f"{self.child} sleep 60000", "sleep30": f"{self.child} sleep 30000",
            "failed": "exit 3"}[kind]


class Soak:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.rng = random.Random(args.seed)
        self.work = pathlib.Path(tempfile.mkdtemp(prefix=f"vantral-soak-{args.seed}-"))
        self.ran_log = self.work / "ran.log"
        self.both_relay = os.environ.get("SOAK_TURN_BOTH_RELAY") == "1"
        self.cmds = (WindowsCommands if args.windows else PosixCommands)(self.work)
        self.Term.controls = args.windows
        # Marker lines per burst: 0.4-2.7 MB from bash; cmd under Wine and its
        # pseudo console pass fewer lines a second (9 bytes each).
        self.burst_lines = (20000, 100000) if args.windows else (30000, 200000)
        self.failures = []
        self.counts = {"sessions": 0, "sessionsDirect": 0, "sessionsRelay": 0, "sessionsTurn": 0,
                       "faults": {k: 0 for k in FAULTS}, "reconnects": 0, "relayFallbacks": 0,
                       "tasks": {}, "taskReplays": 0, "markerBursts": 0, "markerLines": 0, "markerBytes": 0,
                       "markersLost": 0, "markersDoubled": 0, "markersOutOfOrder": 0, "tasksRunTwice": 0,
                       "keystrokeChecks": 0, "screenshots": 0, "screenshotDigestMismatches": 0,
                       "liveViewFrames": 0, "clicks": 0, "clickMismatches": 0, "turnEchoes": 0,
                       "orphansAfterClientKill": 0, "reconnectsBeyondBackoff": 0}
        self.heal = {k: [] for k in FAULTS}
        self.figures = {"burstMBps": [], "liveViewFps": [], "relayFallbackSeconds": [], "stallDetectedSeconds": []}
        self.tasks = {}  # id -> {"sent", "started", "completed": [status], "expect", "killed"}
        self.samples = []  # (t, pid, rss KiB, threads, fds, sockets)
        self.idle = []  # (t, pid, census) after each session, settled
        self.step_no = 0
        self.step_name = ""
        self.n = 0
        self.refreshes_seen = 0
        self.rule_prefs = []

    # ---- bookkeeping -------------------------------------------------
    def log(self, text):
        sys.stderr.write(f"[soak {time.strftime('%H:%M:%S')} seed={self.seed} step={self.step_no}] {text}\n")
        sys.stderr.flush()

    def check(self, ok, what, **detail):
        if not ok:
            entry = {"seed": self.seed, "step": self.step_no, "stepKind": self.step_name, "check": what, **detail}
            self.failures.append(entry)
            self.log("CHECK FAILED: " + json.dumps(entry, default=str)[:2000])
        return ok

    def next_id(self, prefix):
        self.n += 1
        return f"{prefix}{self.step_no}x{self.n}"

    # ---- the world ---------------------------------------------------
    def start_turn(self):
        # SOAK_TURN_BOTH_RELAY=1: the relay ports live on 127.0.0.2 and coturn
        # refuses every peer on 127.0.0.1, where all host ports are. So no
        # datagram passes between a host port and a relay port, neither side's
        # host candidate reaches the other's relayed one, and both must relay
        # (each through its own allocation); host ports still reach coturn's
        # listener and each other. A refused peer is a TURN answer (403) or a
        # datagram coturn drops, as on a network that drops it. (With blackhole
        # routes between the port ranges coturn ended the operator's
        # allocation once it had a channel to the client's host port.)
        relay_ip = "127.0.0.2" if self.both_relay else "127.0.0.1"
        cmd = ["turnserver", "-n", "--listening-ip=127.0.0.1", f"--relay-ip={relay_ip}",
               f"--listening-port={TURN_PORT}", "--user", "u:p", "--realm", "r", "--lt-cred-mech",
               "--no-dtls", "--no-tls", "--allow-loopback-peers", "--no-cli",
               f"--max-allocate-lifetime={TURN_LIFETIME}",
               "--simple-log", f"--log-file={self.work}/turn.log", "--pidfile", f"{self.work}/turn.pid",
               "--userdb", f"{self.work}/turndb",  # not the shared default database
               f"--min-port={TURN_RELAY_PORTS[0]}", f"--max-port={TURN_RELAY_PORTS[1]}"]
        if self.both_relay:
            cmd += ["--denied-peer-ip=127.0.0.1", "--allowed-peer-ip=127.0.0.2"]
        cmd.append("-v")  # allocations and refreshes in the log
        self.turn = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import socket
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", TURN_PORT), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("turnserver did not start")

    async def registration(self, after, timeout=WAIT + 60):
        """The first registration of a client seen after `after`."""
        end = now() + timeout
        while now() < end:
            regs = self.server.registrations(after)
            if regs:
                return regs[0]
            await asyncio.sleep(0.1)
        raise StepFailed(f"no registration within {timeout}s")

    async def current_device(self):
        regs = self.server.registrations()
        if not regs:
            return (await self.registration(0))[1]
        return regs[-1][1]

    async def sampler(self):
        while True:
            c = census(self.client.pid)
            if c:
                self.samples.append((now() - self.t0, self.client.pid) + c)
            await asyncio.sleep(SAMPLE_EVERY)

    async def settled_census(self, timeout=15):
        end = now() + timeout
        last, since = census(self.client.pid), now()
        while now() < end:
            await asyncio.sleep(0.25)
            c = census(self.client.pid)
            if c is None:
                return None
            if c[1:] != (last or (0,))[1:]:
                last, since = c, now()
            elif now() - since >= 1.5:
                return c
        return last

    # ---- the operator ------------------------------------------------
    async def join(self):
        dev = await self.current_device()
        op = OperatorSocket(f"{self.server.operator_url}?code={dev['assistCode']}")
        await op.open()
        await self.seen(op, lambda e: e.get("event") == "joined")
        return op, dev

    async def seen(self, op, pred, timeout=WAIT, start=0):
        end = now() + timeout
        i = start
        while True:
            while i < len(op.seen):
                if pred(op.seen[i]):
                    return op.seen[i]
                i += 1
            if now() > end:
                tail = [ev.get("event") + (":" + str((ev.get("message") or {}).get("type"))
                                          if ev.get("event") == "client_message" else "") for ev in op.seen[-8:]]
                raise StepFailed(f"operator: {pred.__name__ if hasattr(pred, '__name__') else pred} not seen"
                                 f" within {timeout}s; last events {tail}")
            await asyncio.sleep(0.05)

    @staticmethod
    def is_msg(ev, type_, **fields):
        m = ev.get("message") if ev.get("event") == "client_message" else None
        return bool(m) and m.get("type") == type_ and all(m.get(k) == v for k, v in fields.items())

    async def offer(self, op, ice=(), relay_only=False):
        pc, channels, sdp = await make_offer(ice, relay_only)
        await op.command("signal", message={"type": "rtc_offer", "sdp": sdp, "sdpType": "offer"})
        answer = (await self.seen(op, lambda e: self.is_msg(e, "rtc_answer")))["message"]
        if relay_only:
            self.log("  answer candidates: " + "; ".join(l.split(" ", 4)[4] for l in answer["sdp"].splitlines()
                                                         if l.startswith("a=candidate:")))
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))

        async def trickle():
            i = 0
            while True:
                ev = await self.seen(op, lambda e: self.is_msg(e, "rtc_ice_candidate"), timeout=1e6, start=i)
                i = op.seen.index(ev) + 1
                await add_candidate(pc, ev["message"].get("candidate"))
        trickler = asyncio.get_running_loop().create_task(trickle())
        ev = await self.seen(op, lambda e: self.is_msg(e, "rtc_connected") or self.is_msg(e, "rtc_failed"),
                             timeout=WAIT)
        return pc, channels, trickler, ev["message"]

    async def end_session(self, op, pc=None, trickler=None):
        if pc:
            types = [re.search(r" typ (\w+)", (e["message"].get("candidate") or {}).get("candidate", "")) for e in op.seen
                     if self.is_msg(e, "rtc_ice_candidate")]
            self.log("  client candidates: " + ",".join(t.group(1) if t else "?" for t in types))
        ended_before = sum(1 for _, l in self.client.out.all() if l.startswith("会话结束："))
        try:
            await op.command("end", reason="soak step over")
            await asyncio.wait_for(op.ws.wait_closed(), 10)
        except Exception:
            pass
        end = now() + WAIT
        while now() < end and sum(1 for _, l in self.client.out.all() if l.startswith("会话结束：")) <= ended_before:
            await asyncio.sleep(0.1)
        if trickler:
            trickler.cancel()
        if pc:
            await pc.close()
        self.collect_tasks(op)

    # ---- a terminal over the channel or the relay ---------------------
    class Term:
        def __init__(self, op, channel=None):
            self.op, self.channel, self.buf, self.read = op, channel, bytearray(), 0
            self.seqs = []
            if channel:
                channel.on("message", lambda m: self.buf.extend(m if isinstance(m, bytes) else m.encode()))

        controls = False  # whether the shell's console writes controls between characters

        def text(self, start=0):
            """The output from `start` (without terminal controls, where the
            console writes them)."""
            out = bytes(self.output()[start:])
            return plain(out) if self.controls else out

        def output(self):
            if not self.channel:
                seen = self.op.seen
                while self.read < len(seen):
                    ev = seen[self.read]
                    self.read += 1
                    if ev.get("event") == "terminal_output":
                        self.seqs.append(ev["seq"])
                        self.buf.extend(base64.b64decode(ev["data"]))
            return self.buf

        async def send(self, data):
            if self.channel:
                self.channel.send(data)
            else:
                await self.op.command("terminalInput", data=base64.b64encode(data).decode())

    async def until(self, pred, timeout):
        end = now() + timeout
        while not pred():
            if now() > end:
                return False
            await asyncio.sleep(0.05)
        return True

    async def warm_shell(self, term):
        a = self.rng.randint(1000, 9999)
        end = now() + 60
        while now() < end:
            await term.send((self.cmds.answer("ready", a, 1) + self.cmds.enter).encode())
            if await self.until(lambda: f"ready-{a + 1}".encode() in term.text(), 8):
                return True
        return self.check(False, "shell answers", tail=bytes(term.output()[-300:]).decode("utf-8", "replace"))

    async def burst(self, term, lines=None):
        """A command writing megabytes of numbered marker lines: each arrives once and in order."""
        n = lines or self.rng.randint(*self.burst_lines)
        tag = self.next_id("B")
        start = len(term.output())
        t = now()
        await term.send((self.cmds.burst(tag, n) + self.cmds.enter).encode())
        done = await self.until(lambda: f"end-{tag}-42".encode() in term.text(start), 240)
        took = now() - t
        raw = len(term.output()) - start
        out = term.text(start)
        if self.args.windows:  # the helper's "%08d" lines between the fences the shell printed
            body = out[out.find(f"beg-{tag}-42".encode()):]
            body = body[:body.find(f"end-{tag}-42".encode())]
            marks = [int(m) for m in re.findall(rb"(?<![\w-])(\d{8})\r?\n", body)]
        else:
            marks = [int(m) for m in re.findall(rb"(?<![\w-])" + tag.encode() + rb"-(\d+)\r?\n", out)]
        unique = set(marks)
        lost = len(set(range(1, n + 1)) - unique)
        doubled = len(marks) - len(unique)
        in_order = all(a < b for a, b in zip(marks, marks[1:]))
        self.counts["markerBursts"] += 1
        self.counts["markerLines"] += len(marks)
        self.counts["markerBytes"] += raw
        self.counts["markersLost"] += lost
        self.counts["markersDoubled"] += doubled
        self.counts["markersOutOfOrder"] += 0 if in_order else 1
        if done and took > 0:
            self.figures["burstMBps"].append(round(raw / took / 1e6, 2))
        self.check(done and lost == 0 and doubled == 0 and in_order and not any(m > n for m in marks),
                   "marker burst", lines=n, seen=len(marks), lost=lost, doubled=doubled, inOrder=in_order,
                   finished=done, seconds=round(took, 1))
        if not term.channel and term.seqs:
            self.check(term.seqs == list(range(term.seqs[0], term.seqs[0] + len(term.seqs))),
                       "relay terminal frames consecutive", first=term.seqs[:5])

    async def keystrokes(self, term):
        """A command typed one key at a time: its echo, then its output."""
        a, b = self.rng.randint(100, 999), self.rng.randint(100, 999)
        text = self.cmds.answer(f"ks{a}", a, b)
        start = len(term.output())
        for ch in text:
            await term.send(ch.encode())
            await asyncio.sleep(self.rng.uniform(0.005, 0.05))
        echoed = await self.until(lambda: text.encode() in term.text(start), 20)
        await term.send(self.cmds.enter.encode())
        answered = await self.until(lambda: f"ks{a}-{a + b}\r\n".encode() in term.text(start), 20)
        self.counts["keystrokeChecks"] += 1
        self.check(echoed and answered, "keystroke echo", echoed=echoed, answered=answered,
                   typed=text, text=term.text(start)[-400:].decode("utf-8", "replace"))

    # ---- screen ------------------------------------------------------
    async def ui(self, op, screen, action, **fields):
        """One UI request; returns (final message, image bytes or None, action result or None)."""
        rid = self.next_id(f"{action}-")
        before = len(op.seen)
        await op.command("send", message={"type": "ui_request", "requestId": rid, "action": action, **fields})
        final = (await self.seen(op, lambda e: self.is_msg(e, "ui_frame_end", requestId=rid)
                                 or self.is_msg(e, "ui_error", requestId=rid), timeout=60, start=before))["message"]
        result = next((e["message"] for e in op.seen[before:] if self.is_msg(e, "ui_action_result", requestId=rid)),
                      None)
        if final["type"] != "ui_frame_end":
            return final, None, result
        start = next(e["message"] for e in op.seen[before:] if self.is_msg(e, "ui_frame_start", requestId=rid))
        if screen is not None:  # the chunks on "screen-v1"
            data, _ = await screen_image(screen, rid, start.get("chunkCount", 1 << 30), 30)
            tag = hashlib.sha256(rid.encode()).digest()[:16]
            screen[:] = [m for m in screen if m[16:32] != tag]
        else:  # over the relay, rebuilt by the server
            await self.seen(op, lambda e: e.get("event") == "screen_image" and e.get("requestId") == rid,
                            timeout=30, start=before)
            data = await asyncio.get_running_loop().run_in_executor(
                None, self.server.get, f"/devices/{op.code}/images/{rid}")
        self.counts["screenshots"] += 1
        ok = len(data) == start.get("byteCount") and hashlib.sha256(data).hexdigest() == start.get("sha256")
        if not ok:
            self.counts["screenshotDigestMismatches"] += 1
        self.check(ok, "screenshot digest", requestId=rid, bytes=len(data), announced=start.get("byteCount"))
        return final, data, result

    async def live_view(self, op, screen):
        frames = self.rng.randint(3, 8)
        t = now()
        for _ in range(frames):
            final, data, _ = await self.ui(op, screen, "capture", maxWidth=640, imageFormat="jpeg")
            if not self.check(final["type"] == "ui_frame_end", "live view frame", final=final):
                return
        self.counts["liveViewFrames"] += frames
        self.figures["liveViewFps"].append(round(frames / (now() - t), 2))

    async def click(self, op, screen):
        width = 640
        final, _, _ = await self.ui(op, screen, "capture", maxWidth=width, imageFormat="png")
        if not self.check(final["type"] == "ui_frame_end", "capture before click", final=final):
            return
        x, y = self.rng.randint(0, width - 1), self.rng.randint(0, SCREEN[1] * width // SCREEN[0] - 1)
        final, data, result = await self.ui(op, screen, "click", x=x, y=y, button="left", clicks=1,
                                            maxWidth=width, imageFormat="png", delayMs=0)
        want = (x * SCREEN[0] // width, y * SCREEN[0] // width)
        # A zero coordinate is left out of the message, like every empty field.
        got = (result.get("x", 0), result.get("y", 0)) if result else None
        self.counts["clicks"] += 1
        ok = final["type"] == "ui_frame_end" and data is not None and got == want
        if not ok:
            self.counts["clickMismatches"] += 1
        self.check(ok, "click with readback", want=want, got=got, final=final.get("type"))

    # ---- tasks -------------------------------------------------------
    def task_request(self, dev, tid, kind, timeout_ms):
        full = self.cmds.task(tid, kind)
        return {"type": "task_start", "taskId": tid, "command": full, "timeoutMs": timeout_ms,
                "deviceId": dev["deviceId"], "payloadHash": hashlib.sha256(full.encode()).hexdigest()}

    async def start_task(self, op, req, expect):
        rec = self.tasks.setdefault(req["taskId"], {"sent": 0, "started": 0, "completed": [], "expect": expect,
                                                    "killed": False})
        for _ in range(100):
            before = len(op.seen)
            await op.command("send", message=req)
            ev = await self.seen(op, lambda e: any(self.is_msg(e, t, taskId=req["taskId"]) for t in
                                                   ("task_started", "task_rejected", "task_completed")),
                                 start=before)
            m = ev["message"]
            if m["type"] == "task_rejected" and m.get("error") == "another task is already running":
                await asyncio.sleep(0.2)
                continue
            rec["sent"] += 1
            return m, before
        raise StepFailed("the previous task never finished")

    async def tasks_step(self, op, dev):
        kinds = ["short", "long", "cancelled", "timed_out", "failed"]
        self.rng.shuffle(kinds)
        for kind in kinds[:self.rng.randint(2, 5)]:
            tid = self.next_id("task-soak-")
            command, timeout_ms, expect = {
                "short": ("short", 20000, "succeeded"),
                "long": ("long", 30000, "succeeded"),
                "cancelled": ("sleep60", 90000, "cancelled"),
                "timed_out": ("sleep60", 2000, "timed_out"),
                "failed": ("failed", 20000, "failed"),
            }[kind]
            req = self.task_request(dev, tid, command, timeout_ms)
            first, before = await self.start_task(op, req, expect)
            if not self.check(first["type"] == "task_started", "task accepted", taskId=tid, got=first):
                continue
            if kind == "cancelled":
                await asyncio.sleep(self.rng.uniform(0.3, 2.0))
                await op.command("send", message={"type": "task_cancel", "taskId": tid})
            done = (await self.seen(op, lambda e: self.is_msg(e, "task_completed", taskId=tid), timeout=120,
                                    start=before))["message"]
            self.check(done.get("status") == expect, "task status", taskId=tid, want=expect, got=done,
                       command=req["command"],
                       output=b"".join(base64.b64decode(e["message"].get("data", "")) for e in op.seen[before:]
                                       if self.is_msg(e, "task_output", taskId=tid))[-400:].decode("utf-8", "replace"))
            if kind == "short":
                out = b"".join(base64.b64decode(e["message"].get("data", "")) for e in op.seen[before:]
                               if self.is_msg(e, "task_output", taskId=tid))
                self.check(b"short-ok" in out, "task output", taskId=tid)
            if self.rng.random() < 0.4:  # asked again: the stored result, no second run
                self.counts["taskReplays"] += 1
                again, at = await self.start_task(op, req, expect)
                self.check(again == done, "task replay answers the stored result", taskId=tid, got=again, first=done)

    def collect_tasks(self, op):
        """Counts the task replies one operator socket saw."""
        for ev in op.seen:
            m = ev.get("message") if ev.get("event") == "client_message" else None
            if not m or m.get("taskId") not in self.tasks:
                continue
            rec = self.tasks[m["taskId"]]
            if m.get("type") == "task_started":
                rec["started"] += 1
            elif m.get("type") == "task_completed":
                rec["completed"].append(m.get("status"))

    # ---- steps -------------------------------------------------------
    async def session(self, path=None, hold_turn=False):
        """One assistance session with a random set of activities; returns
        after the session ended. path: "direct", "relay" or "turn"."""
        path = path or self.rng.choices(["direct", "relay"], [7, 3])[0]
        op, dev = await self.join()
        op.code = dev["assistCode"]
        pc = trickler = None
        screen = None
        try:
            if path == "relay":
                await op.command("relay", reason="soak: relay session")
                await self.seen(op, lambda e: e.get("event") == "relay_started")
                term = self.Term(op)
            else:
                ice = [{"urls": f"turn:127.0.0.1:{TURN_PORT}", "username": "u", "credential": "p"}] \
                    if path == "turn" else []
                pc, channels, trickler, connected = await self.offer(op, ice, relay_only=(path == "turn"))
                want = "turn" if path == "turn" else "direct"
                if not self.check(connected.get("type") == "rtc_connected", "WebRTC connects", want=want,
                                  got=connected):
                    return
                # A wrong path is its own failure; the session's activities still run on it.
                self.check(connected.get("mode") == want, "WebRTC path", want=want, got=connected.get("mode"),
                           clientCandidates=[(e["message"].get("candidate") or {}).get("candidate")
                                             for e in op.seen if self.is_msg(e, "rtc_ice_candidate")])
                term = self.Term(op, channels["terminal"])
                screen = []
                channels["screen-v1"].on("message", lambda m: screen.append(m))
            self.counts["sessions"] += 1
            self.counts[{"direct": "sessionsDirect", "relay": "sessionsRelay", "turn": "sessionsTurn"}[path]] += 1
            if not await self.warm_shell(term):
                return
            if hold_turn:
                await self.turn_hold(op, term)
            acts = ["burst", "keys", "live", "click", "tasks"]
            self.rng.shuffle(acts)
            acts = ["keys"] + acts[:self.rng.randint(2, 4)]
            for act in acts:
                self.log(f"  {path} session: {act}")
                if act == "burst":
                    await self.burst(term)
                elif act == "keys":
                    await self.keystrokes(term)
                elif act == "live":
                    await self.live_view(op, screen)
                elif act == "click":
                    await self.click(op, screen)
                elif act == "tasks":
                    await self.tasks_step(op, dev)
            if path != "relay":
                self.check(not any(self.is_msg(e, "rtc_failed") for e in op.seen), "no rtc_failed on a healthy peer")
        finally:
            await self.end_session(op, pc, trickler)
        c = await self.settled_census()
        if c:
            self.idle.append((now() - self.t0, self.client.pid, c))

    async def turn_hold(self, op, term):
        """Keeps a TURN-only session busy past two allocation lifetimes: an
        echo every few seconds, each must come back over the channel."""
        end = now() + TURN_HOLD
        while now() < end:
            a = self.rng.randint(10000, 99999)
            start = len(term.output())
            await term.send((self.cmds.answer("turn", a, 1) + self.cmds.enter).encode())
            ok = await self.until(lambda: f"turn-{a + 1}".encode() in term.text(start), 15)
            self.counts["turnEchoes"] += 1
            if not self.check(ok, "echo over TURN past the allocation lifetime",
                              afterSeconds=round(TURN_HOLD - (end - now()), 1)):
                return
            await asyncio.sleep(self.rng.uniform(2, 6))

    def reconnect_lines_since(self, t):
        return [(at, l) for at, l in self.client.err.since(t) if "client stopped:" in l and "reconnecting in" in l]

    async def fault_server_kill(self):
        t0 = now()
        self.server.kill()
        down = self.rng.uniform(1, 8)
        await asyncio.sleep(down)
        self.server.start()
        t1 = now()
        at, reg = await self.registration(t0)
        self.heal["server_kill"].append(round(at - t1, 2))
        self.check(reg.get("reconnectReason") == "connection_error", "reconnect reason after a kill",
                   got=reg.get("reconnectReason"))

    async def fault_ws_stall(self):
        t0 = now()
        self.server.signal(signal.SIGSTOP)
        try:
            ok = await self.until(lambda: self.reconnect_lines_since(t0), WATCHDOG + 30)
            if ok:
                at, line = self.reconnect_lines_since(t0)[0]
                self.figures["stallDetectedSeconds"].append(round(at - t0, 1))
                # The watch beside the read loop noticed it: a message handler held the loop.
                self.check("the read loop has been handling" not in line, "the read loop was free when the stall began",
                           got=line.strip())
            if not self.check(ok, "the read watchdog ends a stalled connection"):
                self.dump_client_stacks("stall-not-noticed")
            rest = STALL - (now() - t0)
            if rest > 0:
                await asyncio.sleep(rest)
        finally:
            # Taken before the signal: on a busy machine the resumed server
            # and the client can register before this thread runs again.
            t1 = now()
            self.server.signal(signal.SIGCONT)
        at, reg = await self.registration(t1)
        self.heal["ws_stall"].append(round(at - t1, 2))
        self.check(reg.get("reconnectReason") == "read_timeout", "reconnect reason after a stall",
                   got=reg.get("reconnectReason"))

    def dump_client_stacks(self, why):
        """Every thread's stack of the running Linux client (gdb, when
        installed) into the run's folder, to see where a client hangs."""
        if self.client.windows or not shutil.which("gdb") or self.client.proc.poll() is not None:
            return
        out = self.work / f"stacks-{self.step_no}-{why}.txt"
        with open(out, "w") as f:
            subprocess.run(["gdb", "-p", str(self.client.proc.pid), "-batch", "-ex", "thread apply all bt"],
                           stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
        self.log(f"  client stacks in {out}")

    def udp_rules(self, rules, families=("-4", "-6")):
        """Routing rules for UDP that come before the local table (so that
        loopback traffic meets them); [] takes them all away again. Each
        rule is (preference, selector words, action words)."""
        if rules:
            self.rule_families = families
            for fam in families:
                for pref, sel, action in rules:
                    subprocess.run(["ip", fam, "rule", "add", "pref", str(pref), "ipproto", "udp", *sel, *action],
                                   check=True)
                subprocess.run(["ip", fam, "rule", "add", "pref", "100", "lookup", "local"], check=True)
                subprocess.run(["ip", fam, "rule", "del", "pref", "0"], check=True)
            self.rule_prefs = sorted({pref for pref, _, _ in rules})
            return
        for fam in self.rule_families:
            subprocess.run(["ip", fam, "rule", "add", "pref", "0", "lookup", "local"], check=True)
            subprocess.run(["ip", fam, "rule", "del", "pref", "100"], check=True)
            for pref in self.rule_prefs:
                while subprocess.run(["ip", fam, "rule", "del", "pref", str(pref)],
                                     capture_output=True).returncode == 0:
                    pass

    def blackhole(self, on):
        """Drops every UDP datagram from or to the ports this process (the
        operator's peer) holds."""
        if not on:
            self.udp_rules([])
            return []
        ports = set()
        out = subprocess.run(["ss", "-Huanp"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 6 and f"pid={os.getpid()}," in f[5]:
                ports.add(int(f[3].rsplit(":", 1)[1]))
        self.udp_rules([(10, (side, str(port)), ("blackhole",)) for port in sorted(ports)
                        for side in ("sport", "dport")])
        return sorted(ports)

    async def fault_udp_blackhole(self):
        op, dev = await self.join()
        op.code = dev["assistCode"]
        pc, channels, trickler, connected = await self.offer(op)
        blocked = False
        try:
            if not self.check(connected.get("type") == "rtc_connected", "WebRTC connects", got=connected):
                return
            self.check(connected.get("mode") == "direct", "WebRTC path", want="direct", got=connected.get("mode"))
            self.counts["sessions"] += 1
            self.counts["sessionsDirect"] += 1
            term = self.Term(op, channels["terminal"])
            if not await self.warm_shell(term):
                return
            mark = self.rng.randint(1000, 9999)
            await term.send((self.cmds.set_var("SOAKMARK", f"m{mark}") + self.cmds.enter).encode())
            await asyncio.sleep(0.5)
            before = len(op.seen)
            ports = self.blackhole(True)
            blocked = True
            t0 = now()
            self.log(f"  UDP ports {ports} blackholed")
            failed = await self.seen(op, lambda e: self.is_msg(e, "rtc_failed"), timeout=90, start=before)
            relay = await self.seen(op, lambda e: e.get("event") == "relay_started", timeout=30, start=before)
            self.figures["relayFallbackSeconds"].append(round(relay["_at"] - t0, 1))
            self.heal["udp_blackhole"].append(round(relay["_at"] - t0, 2))
            self.counts["relayFallbacks"] += 1
            self.check(relay.get("by") == "rtc_failed", "relay started by rtc_failed", got=relay)
            self.log(f"  rtc_failed ({failed['message'].get('reason')}) after {failed['_at'] - t0:.1f}s")
            rterm = self.Term(op)
            rterm.read = before
            start = len(rterm.output())
            await rterm.send(("echo kept-" + self.cmds.var("SOAKMARK") + self.cmds.enter).encode())
            kept = await self.until(lambda: f"kept-m{mark}".encode() in rterm.text(start), 30)
            self.check(kept, "the same shell answers over the relay")
            await self.burst(rterm)
            await self.keystrokes(rterm)
            if self.rng.random() < 0.5:
                await self.click(op, None)
            self.check(sum(1 for e in op.seen if self.is_msg(e, "rtc_failed")) == 1, "one rtc_failed")
        finally:
            if blocked:
                self.blackhole(False)
            await self.end_session(op, pc, trickler)

    async def fault_turn_session(self):
        # The operator offers relayed candidates only. With
        # SOAK_TURN_BOTH_RELAY=1 coturn keeps host and relay ports apart
        # (start_turn), so the client must relay through its own allocation.
        await self.session(path="turn", hold_turn=True)
        refreshes = self.turn_refreshes()
        self.check(refreshes > self.refreshes_seen, "TURN allocations refreshed during the session",
                   before=self.refreshes_seen, after=refreshes)
        self.refreshes_seen = refreshes

    def turn_refreshes(self):
        try:
            return sum(1 for l in (self.work / "turn.log").read_text(errors="replace").splitlines()
                       if "refreshed" in l)
        except OSError:
            return 0

    async def fault_client_kill(self):
        op, dev = await self.join()
        op.code = dev["assistCode"]
        tid = self.next_id("task-kill-")
        req = self.task_request(dev, tid, "sleep30", 60000)
        killed_children = []
        try:
            await op.command("relay", reason="soak: task before a kill")
            first, _ = await self.start_task(op, req, "unknown")
            if not self.check(first["type"] == "task_started", "task accepted", got=first):
                return
            await asyncio.sleep(self.rng.uniform(0.2, 3))
            killed_children = sorted(self.client.children())
            if self.args.windows:
                running = self.wine_task_processes(tid)
                self.log(f"  task processes under Wine before the kill: {running}")
                self.check(bool(running), "the task's processes seen before the kill", taskId=tid)
            t0 = now()
            self.client.kill()
            self.tasks[tid]["killed"] = True
            try:
                await asyncio.wait_for(op.ws.wait_closed(), 15)
            except asyncio.TimeoutError:
                pass
        finally:
            self.collect_tasks(op)
            try:
                await op.ws.close()
            except Exception:
                pass
        await asyncio.sleep(self.rng.uniform(0.5, 3))
        self.client.start()
        at, reg = await self.registration(t0)
        self.heal["client_kill"].append(round(at - t0, 2))
        if self.args.windows:
            # Wine's processes are not the client's children on Linux; its task
            # processes are the run prefix's cmd.exe with the task id and the
            # helper it started. The job's end takes a moment after the kill.
            for _ in range(40):
                survivors = self.wine_task_processes(tid)
                if not survivors:
                    break
                await asyncio.sleep(0.25)
        else:
            survivors = [p for p in killed_children if os.path.exists(f"/proc/{p}")
                         and tid.encode() in pathlib.Path(f"/proc/{p}/cmdline").read_bytes()]
        self.counts["orphansAfterClientKill"] += len(survivors)
        self.check(not survivors, "no task process outlives a killed client", taskId=tid, pids=survivors)
        op, dev = await self.join()
        op.code = dev["assistCode"]
        try:
            before = len(op.seen)
            again, _ = await self.start_task(op, req, "unknown")
            self.check(again.get("type") == "task_completed" and again.get("status") == "unknown"
                       and again.get("error") == TASK_UNKNOWN_ERROR, "a killed task is unknown after restart",
                       got=again)
            await asyncio.sleep(0.5)
            self.check(not any(self.is_msg(e, "task_started", taskId=tid) for e in op.seen[before:]),
                       "a killed task is not started again")
        finally:
            await self.end_session(op)

    def wine_task_processes(self, tid):
        """Processes of this run's Wine prefix that belong to task `tid`: its
        cmd.exe (the task id is on its command line) and the helper program."""
        found = []
        prefix = f"WINEPREFIX={self.wine_env['WINEPREFIX']}".encode()
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                if prefix not in pathlib.Path(f"/proc/{d}/environ").read_bytes().split(b"\0"):
                    continue
                cmdline = pathlib.Path(f"/proc/{d}/cmdline").read_bytes()
            except OSError:
                continue
            if tid.encode() in cmdline or b"task_child.exe" in cmdline:
                found.append(int(d))
        return sorted(found)

    # ---- the run -----------------------------------------------------
    def pick_fault(self, allowed):
        least = min(self.counts["faults"][k] for k in allowed)
        return self.rng.choice([k for k in allowed if self.counts["faults"][k] == least])

    async def step(self, kind):
        self.step_no += 1
        self.step_name = kind
        self.log(f"step {kind}")
        t = now()
        try:
            if kind == "session":
                await asyncio.wait_for(self.session(), 600)
            else:
                self.counts["faults"][kind] += 1
                await asyncio.wait_for(getattr(self, "fault_" + kind)(), 600)
        except Exception as e:
            self.check(False, "step completed", error=f"{type(e).__name__}: {e}")
            await self.recover()
        self.log(f"step {kind} done in {now() - t:.1f}s")

    async def recover(self):
        """After a failed step: the server and the client running, the client registered."""
        if self.server.proc.poll() is not None:
            self.server.start()
        else:
            self.server.signal(signal.SIGCONT)
        if self.client.proc.poll() is not None:
            self.client.start()
        t = now()
        try:
            await self.registration(t - 120, timeout=90)
        except StepFailed as e:
            self.check(False, "recovery", error=str(e))

    def check_reconnects(self):
        """Each registration after a "client stopped ...; reconnecting in W"
        line of the same client process comes within W plus the slack."""
        regs = self.server.registrations()
        for pid, started, out, err in self.client.history:
            lines = [(at, l) for at, l in err.all() if "client stopped:" in l and "reconnecting in" in l]
            for at, line in lines:
                self.counts["reconnects"] += 1
            # the registration that follows the last line of each series
            series_ends = [lines[i] for i in range(len(lines))
                           if i + 1 == len(lines) or any(at > lines[i][0] and at < lines[i + 1][0] for at, _ in regs)]
            for at, line in series_ends:
                wait = parse_duration(line.rsplit("reconnecting in", 1)[1].strip())
                nxt = [r_at for r_at, _ in regs if r_at > at]
                if not nxt:
                    continue
                late = nxt[0] - at - wait
                if late > RECONNECT_SLACK:
                    self.counts["reconnectsBeyondBackoff"] += 1
                    self.check(False, "reconnect within its back-off", line=line.strip(), lateSeconds=round(late, 1))

    def check_tasks(self):
        ran = self.ran_log.read_text().split() if self.ran_log.exists() else []
        self.counts["tasksRunTwice"] = len(ran) - len(set(ran))
        self.check(self.counts["tasksRunTwice"] == 0, "no task ran twice",
                   twice=sorted({r for r in ran if ran.count(r) > 1}))
        by_status = {}
        for tid, rec in self.tasks.items():
            final = rec["completed"][0] if rec["completed"] else "none"
            by_status[final] = by_status.get(final, 0) + 1
            ok = rec["started"] <= 1 and all(s == rec["expect"] for s in rec["completed"]) and \
                len(rec["completed"]) == rec["sent"] - (1 if rec["killed"] else 0)
            self.check(ok, "task ends exactly once with its status", taskId=tid, record=rec)
        self.counts["tasks"] = by_status

    def resources(self):
        pid = self.client.pid
        mine = [s for s in self.samples if s[1] == pid]
        end_t = mine[-1][0] if mine else 0
        window = [s for s in mine if s[0] >= end_t - MEMORY_WINDOW]
        span = (window[-1][0] - window[0][0]) if window else 0
        res = {"samples": len(self.samples), "windowSamples": len(window), "windowSeconds": round(span),
               "pid": pid, "clientStarts": self.client.runs}
        for i, name in ((2, "rssKiB"), (3, "threads"), (4, "fds"), (5, "sockets")):
            pts = [(s[0], s[i]) for s in window]
            sl = slope_per_hour(pts)
            res[name] = {"first": pts[0][1] if pts else None, "last": pts[-1][1] if pts else None,
                         "min": min(v for _, v in pts) if pts else None, "max": max(v for _, v in pts) if pts else None,
                         "slopePerHour": round(sl, 1) if sl is not None else None}
        idle = [c for t, p, c in self.idle if p == pid and t >= end_t - MEMORY_WINDOW]
        res["idleCensus"] = {"count": len(idle), "first": idle[0] if idle else None, "last": idle[-1] if idle else None}
        # Threads, descriptors and sockets between sessions must not grow.
        if len(idle) >= 2:
            self.check(all(idle[-1][k] <= max(c[k] for c in idle[:max(1, len(idle) // 2)]) for k in (1, 2, 3)),
                       "no growth of threads, descriptors or sockets between sessions", idle=idle)
        # The memory slope is judged only over a long enough window.
        if span >= 30 * 60:
            res["memoryJudged"] = True
            self.check(res["rssKiB"]["slopePerHour"] is not None and res["rssKiB"]["slopePerHour"] <= 1024,
                       "resident memory flat (at most 1 MiB per hour)", slope=res["rssKiB"]["slopePerHour"])
        else:
            res["memoryJudged"] = False
        res["series"] = [[round(s[0]), s[1], s[2], s[3], s[4], s[5]] for s in self.samples]
        return res

    async def run(self):
        args = self.args
        self.t0 = now()
        # Ephemeral ports below coturn's relay ports (this namespace only).
        pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").write_text("%d %d\n" % EPHEMERAL_PORTS)
        self.xvfb, display = start_xvfb_size()
        os.environ["DISPLAY"] = display
        self.start_turn()
        token = "soak-" + hashlib.sha256(str(self.seed).encode()).hexdigest()[:24]
        self.server = Server(self.work, token, args.minutes)
        self.server.start()
        self.client = Client(self.work, args.windows, display, self.start_wine(display) if args.windows else None)
        self.client.start()
        await self.registration(0)
        sampler = asyncio.get_running_loop().create_task(self.sampler())
        allowed = [f for f in (args.faults.split(",") if args.faults else FAULTS)]
        deadline = now() + args.minutes * 60  # from the first registration (Wine needs a prefix first)
        try:
            if args.fault_first and allowed:
                await self.step(self.pick_fault(allowed))
            while now() < deadline:
                for _ in range(self.rng.randint(1, 2)):
                    if now() < deadline:
                        await self.step("session")
                if now() < deadline and allowed:
                    await self.step(self.pick_fault(allowed))
        finally:
            sampler.cancel()
        self.step_name = "final checks"
        self.check(self.client.proc.poll() is None, "client alive at the end", rc=self.client.proc.poll())
        self.check_reconnects()
        self.check_tasks()
        self.counts["turnRefreshes"] = self.turn_refreshes()
        res = self.resources()
        heal = {k: {"n": len(v), "medianSeconds": round(statistics.median(v), 2) if v else None,
                    "maxSeconds": max(v) if v else None} for k, v in self.heal.items()}
        return {"seed": self.seed, "minutes": args.minutes, "mode": "windows" if args.windows else "linux",
                "operator": "aiortc (scripted offerer) through the reference server's operator socket",
                "seconds": round(now() - self.t0), "steps": self.step_no, "ok": not self.failures,
                "failures": self.failures, "counts": self.counts, "heal": heal,
                "figures": {k: {"n": len(v), "median": statistics.median(v) if v else None,
                                "min": min(v) if v else None, "max": max(v) if v else None}
                            for k, v in self.figures.items()},
                "resources": res, "workDir": str(self.work)}

    def start_wine(self, display):
        """A Wine prefix of this run's own (made here, Windows 10) and its
        persistent wineserver, as the Wine tests prepare theirs; returns the
        client's Wine environment."""
        env = {"WINEPREFIX": str(self.work / "wine" / "prefix"), "WINEDEBUG": "-all",
               "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}
        t = now()
        subprocess.run(["bash", "-c", f'. "{ROOT}/scripts/wine-env.sh" && wine_env_start "{ROOT}"'],
                       env=dict(os.environ, WINE_ENV_DIR=str(self.work / "wine"), DISPLAY=display), check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        self.wine_env = env
        self.log(f"Wine prefix ready in {now() - t:.0f}s")
        return env

    def close(self):
        for part in ("client", "server"):
            obj = getattr(self, part, None)
            if obj:
                obj.stop()
        if getattr(self, "wine_env", None):  # every Windows process of the run's prefix, and its wineserver
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, **self.wine_env),
                           capture_output=True, timeout=60)
        for name in ("turn", "xvfb"):
            proc = getattr(self, name, None)
            if proc and proc.poll() is None:
                stop_process(proc)


def start_xvfb_size():
    """Xvfb at SCREEN on a free display number. Another run (or test) may
    take the same number at the same moment: Xvfb then finds the lock taken
    and ends, and the next free number is tried."""
    for d in range(140, 200):
        if os.path.exists(f"/tmp/.X11-unix/X{d}") or os.path.exists(f"/tmp/.X{d}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{d}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if proc.poll() is not None or os.path.exists(f"/tmp/.X11-unix/X{d}"):
                break
            time.sleep(0.05)
        time.sleep(0.2)  # a display another Xvfb made: ours ends on its lock meanwhile
        if proc.poll() is None:
            return proc, f":{d}"
    raise RuntimeError("no free X display number in 140-199")


def main():
    p = argparse.ArgumentParser(description="Vantral soak and fault run")
    p.add_argument("--minutes", type=float, default=None)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--json", required=True)
    p.add_argument("--faults", default="", help="comma-separated subset of " + ",".join(FAULTS))
    p.add_argument("--fault-first", action="store_true", help="begin with a fault (to try one fault quickly)")
    p.add_argument("--windows", action="store_true")
    args = p.parse_args()
    if args.minutes is None:
        args.minutes = 10 if args.windows else 60
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    for f in filter(None, args.faults.split(",")):
        if f not in FAULTS:
            p.error(f"unknown fault {f}")
    needed = [WINDOWS_CLIENT, CONPTY_SHIM, TASK_CHILD, pathlib.Path(WINE64)] if args.windows else [LINUX_CLIENT]
    for path in needed:
        if not path.exists():
            print(f"soak: {path} is missing: build the {'windows-x64' if args.windows else 'linux'} preset's"
                  " vantral-client, conpty_shim and task_child (or install wine)", file=sys.stderr)
            return 2
    soak = Soak(args)
    # Stopped from outside: the run still ends what it started (server,
    # client, coturn, Xvfb, Wine).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        report = asyncio.run(soak.run())
    except Exception as e:
        report = {"seed": args.seed, "ok": False, "error": f"{type(e).__name__}: {e}", "failures": soak.failures,
                  "counts": soak.counts, "workDir": str(soak.work)}
    finally:
        soak.close()
    pathlib.Path(args.json).write_text(json.dumps(report, indent=1, default=str) + "\n")
    summary = {k: report.get(k) for k in ("seed", "ok", "seconds", "steps", "counts", "heal")}
    print(json.dumps(summary, default=str))
    if not report["ok"]:
        print(f"soak: FAILED with seed {args.seed}; replay: bash bench/soak/run.sh --minutes {args.minutes} "
              f"--seed {args.seed} --json FILE" + (f" --faults {args.faults}" if args.faults else "")
              + (" --fault-first" if args.fault_first else "") + (" --windows" if args.windows else ""),
              file=sys.stderr)
        for f in report.get("failures", [])[:20]:
            print("  " + json.dumps(f, default=str)[:400], file=sys.stderr)
        return 1
    shutil.rmtree(soak.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
