"""The client's data channels under pressure, run inside a loopback-only
network namespace (test_client_webrtc.py starts it under `unshare --net`):
the reference server, the real client and aiortc as the operator's offerer.

usage: client_pressure.py CASE CLIENT_EXE [--wine]
CASE:
  throttled  a relayed session through coturn held below the shell's output
             rate while the shell floods it (yes; under Wine a long `type`,
             with the path at 150 kB/s nominal, below the 0.15-0.4 MB/s
             Wine's console produces): the client's resident memory stays within
             16 MiB of the idle session's, and the flood stops at the offerer
             within 1 s (Wine: 2 s) of Ctrl-C at the path's rate: the flood
             bytes after Ctrl-C are no more than the path carries in that time
             (coturn's budget stalls a path for a second or two after an
             overrun, so neither a quiet second nor the clock proves a stop;
             the seconds are reported). The flood has ended when a marker's
             answer comes, or when the shell has ended and the channel is
             quiet: Wine's pseudo console takes Ctrl-C (ETX) as the end of
             its input, and cmd.exe ends (Windows raises CTRL_C_EVENT and
             cmd.exe stays)
  unread     keystrokes over the channel to a program that reads none: for
             30 s the client goes on checking the connection (no gap between
             its checks as long as the disconnection limit) and reports no
             failure; the shell answers over the channel afterwards (sleep;
             under Wine ping, whose console queues the input itself)
  deadline   the offerer's SCTP stops taking data in while the shell prints
             a counted run of marker lines (seq; under Wine a `for /L` of
             cmd.exe, a shorter run at its console's rate): the client's channel counts as
             failed ("rtc_failed" with the send failure) once it has taken
             nothing for 10 s, the relay carries the rest of the run, none of
             it lost or doubled, and a fresh run after it intact
Prints one JSON line of findings last; exit status 0 when every check held."""

import asyncio
import base64
import bisect
import json
import os
import pathlib
import re
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from client_paths import (CONSENT_DISCONNECTED, WAIT, Bench, client_pid, commands, connect_in_process,  # noqa: E402
                          direct_session, wait_event)
from client_session import start_xvfb, type_until  # noqa: E402
from rtc_offer import start_coturn, wait_for  # noqa: E402

sys.path.insert(0, str(HERE.parent))
from conftest import ClientBuild  # noqa: E402

RSS_MARGIN = 16 << 20
FLOOD_S = 8.0
UNREAD_S = 30.0
SEND_FAILED = "WebRTC DataChannel 发送失败: "
QUIET_S = 3.0  # no channel bytes this long after the shell ended: the flood is over
RUN = 200_000  # marker lines of the deadline case (about 2.3 MB)
RUN_WINE = 20_000  # under Wine (about 0.23 MB, the channel holds 0.13)


class Flood:
    """The flood of one shell: coturn's budget (bytes a second each way),
    the stop limit in seconds at that rate, and the commands."""

    def __init__(self, build, home):
        if build.windows:
            self.rate, self.limit = 150_000, 2.0
            big = home / "flood.txt"
            with open(big, "wb") as f:  # far longer than a run types
                f.write((b"y" * 70 + b"\r\n") * 200_000)
            self.ready = (b"echo ready-%OS%\r", b"ready-Windows_NT")
            self.start = f"type {build.path(big)}\r".encode()
            self.marker = (b"echo stop-%OS%\r", b"stop-Windows_NT")
            self.mark = b"yy"  # a piece of the flood only (the console may break its lines)
        else:
            self.rate, self.limit = 1_000_000, 1.0
            self.ready = (b"echo ready-$((6*7))\n", b"ready-42")
            self.start = b"yes\n"
            self.marker = (b"echo stop-$((6*7))\n", b"stop-42")
            self.mark = b"y\r\n"


def rss(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


class Arrivals:
    """Bytes of a channel with the time each message came."""

    def __init__(self):
        self.data = bytearray()
        self.ends, self.times = [], []

    def add(self, m):
        self.data.extend(m if isinstance(m, bytes) else m.encode())
        self.ends.append(len(self.data))
        self.times.append(time.monotonic())

    def time_of(self, offset):
        """When the byte at `offset` arrived."""
        return self.times[bisect.bisect_right(self.ends, offset)]


async def case_throttled(bench, findings):
    flood = Flood(bench.build, bench.home)
    turn = start_coturn(bench.home, extra=[f"--max-bps={flood.rate}"])
    try:
        op = await bench.join()
        ice = [{"urls": "turn:127.0.0.1:3478", "username": "u", "credential": "p"}]
        pc, channels, trickler, connected = await connect_in_process(op, ice, relay_only=True)
        findings["mode"] = connected.get("mode")
        findings["path_Bps"] = flood.rate
        got = Arrivals()
        channels["terminal"].on("message", got.add)

        async def send(data):
            channels["terminal"].send(data)
        findings["shell"] = await type_until(send, lambda: bytes(got.data), *flood.ready)
        if not (findings["mode"] == "turn" and findings["shell"]):
            return False
        pid = client_pid(bench)
        await asyncio.sleep(1.0)
        idle = max(rss(pid) for _ in range(3))
        await send(flood.start)
        started, at = time.monotonic(), len(got.data)
        peak = idle
        while time.monotonic() - started < FLOOD_S:
            await asyncio.sleep(0.25)
            peak = max(peak, rss(pid))
        findings["flood_rate_Bps"] = round((len(got.data) - at) / (time.monotonic() - started))
        findings["rss_idle_mib"] = round(idle / (1 << 20), 1)
        findings["rss_peak_mib"] = round(peak / (1 << 20), 1)
        stop_at = len(got.data)
        ended_before = len(op.seen)
        t0 = time.monotonic()
        await send(b"\x03")
        command, answer = flood.marker
        await send(command)

        def shell_ended():
            return any(ev.get("event") == "client_message" and (ev.get("message") or {}).get("type")
                       == "client_session_ended" for ev in op.seen[ended_before:])

        quiet = {"len": len(got.data), "since": time.monotonic()}

        def over():
            if answer in got.data[stop_at:]:
                return True
            if len(got.data) != quiet["len"]:
                quiet["len"], quiet["since"] = len(got.data), time.monotonic()
            return shell_ended() and time.monotonic() - quiet["since"] >= QUIET_S
        findings["flood_over"] = await wait_for(over, 120)
        findings["answer_after_s"] = round(time.monotonic() - t0, 2)
        findings["shell_ended_by_ctrl_c"] = shell_ended()
        if not findings["flood_over"]:
            return False
        answered = answer in got.data[stop_at:]
        end = stop_at + got.data[stop_at:].index(answer) if answered else len(got.data)
        last = got.data.rfind(flood.mark, 0, end)
        findings["bytes_before_answer"] = end - stop_at
        findings["flood_after_ctrl_c_bytes"] = max(0, last - stop_at)
        findings["tail_before_answer"] = got.data[max(stop_at, end - 120):end + 10].decode(errors="replace")
        findings["stop_s"] = round(max(0.0, got.time_of(last) - t0), 2) if last >= stop_at else 0.0
        trickler.cancel()
        await pc.close()
        # The stop is judged in bytes: what came after Ctrl-C is what the
        # client held, and it must cross the path within the limit at the
        # path's nominal rate. The seconds are a figure (coturn's stalls are in them).
        findings["flood_after_ctrl_c_limit"] = round(flood.rate * flood.limit)
        return (findings["flood_rate_Bps"] > 0 and findings["flood_after_ctrl_c_bytes"] <= flood.rate * flood.limit
                and peak - idle <= RSS_MARGIN)
    finally:
        turn.kill()
        turn.wait()


async def case_unread(bench, findings):
    op, child = await direct_session(bench, findings)
    if not (findings["mode"] == "direct" and findings["shell_over_channel"]):
        return False
    # A foreground program that reads nothing; comment lines for the shell
    # to read once it is back. (Wine's pseudo console takes all input into
    # its own queue whatever the program reads: there the writer never waits.)
    windows = bench.build.windows
    await child.send(b"ping -n 41 127.0.0.1 >nul\r" if windows else b"sleep 40\n")
    held_from = time.monotonic()
    await asyncio.sleep(1.0)
    line = b"rem " + b"x" * 2042 + b"\r" if windows else b"#" + b"x" * 2046 + b"\n"
    started = time.monotonic()
    sent = 0
    while time.monotonic() - started < UNREAD_S:
        await child.send(line)
        sent += len(line)
        await asyncio.sleep(0.1)
    ended = time.monotonic()
    findings["typed_bytes"] = sent
    checks = [t for t in child.checks if started <= t <= ended]
    edges = [started] + checks + [ended]
    findings["checks"] = len(checks)
    findings["max_check_gap_s"] = round(max(b - a for a, b in zip(edges, edges[1:])), 2)
    findings["rtc_failed_count"] = len(bench.client_messages("rtc_failed"))
    start = len(child.term)
    alive = (b"echo alive-%OS%\r", b"alive-Windows_NT") if windows else (b"echo alive-$((6*7))\n", b"alive-42")
    findings["shell_after"] = await type_until(child.send, lambda: bytes(child.term[start:]), *alive, timeout=120)
    findings["shell_back_after_s"] = round(time.monotonic() - held_from, 1)  # the program held it about 40 s
    await child.kill()
    return (findings["max_check_gap_s"] < CONSENT_DISCONNECTED and findings["rtc_failed_count"] == 0
            and findings["shell_after"])


def marks_of(data):
    # A whole mark is followed by its line's end (under Wine the console's
    # cursor sequences may come between).
    return [int(n) for n in re.findall(rb"mark-(\d+)(?:\x1b\[\?25[hl])*\r?\n", data)]


async def case_deadline(bench, findings):
    cmds = commands(bench.build.windows)
    op, child = await direct_session(bench, findings)
    if not (findings["mode"] == "direct" and findings["shell_over_channel"]):
        return False
    await child.command("stall")
    await asyncio.sleep(0.5)  # the stall is in place before the run starts
    at_channel = len(child.term)
    t0 = time.monotonic()
    run = RUN_WINE if bench.build.windows else RUN
    findings["run"] = run
    if bench.build.windows:
        await child.send(f"for /L %i in (1,1,{run}) do @echo mark-%i\recho done-%OS%\r".encode())
    else:
        await child.send(f"seq 1 {run} | sed 's/^/mark-/'; echo done-$((6*7))\n".encode())
    done = b"done-Windows_NT" if bench.build.windows else b"done-42"
    failed = await op.message("rtc_failed", timeout=60)
    findings["failed_after_s"] = round(time.monotonic() - t0, 1)
    findings["reason"] = failed.get("reason")
    relay = await wait_event(op, "relay_started")
    findings["relay_by"] = relay.get("by")
    await child.kill()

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

    findings["run_done"] = await wait_for(lambda: done in relay_output(), WAIT * 4)
    marks = marks_of(relay_output())
    findings["channel_bytes_after_stall"] = len(child.term) - at_channel
    findings["first_relayed_mark"] = marks[0] if marks else None
    findings["relayed_marks"] = len(marks)
    findings["run_rest_intact"] = bool(marks) and marks == list(range(marks[0], run + 1))

    async def relay_send(data):
        await op.command("terminalInput", data=base64.b64encode(data).decode())
    cmd, done = cmds["markers"]
    start = len(out)
    await relay_send(cmd)
    findings["markers_done"] = await wait_for(lambda: done in relay_output()[start:], WAIT * 2)
    fresh = [int(n) for n in re.findall(rb"mark-(\d+)(?!\d)", relay_output()[start:])]
    findings["markers_intact"] = fresh == list(range(1, cmds["count"] + 1))
    findings["relay_seq_consecutive"] = seqs == list(range(1, len(seqs) + 1))
    findings["rtc_failed_count"] = len(bench.client_messages("rtc_failed"))
    return ((findings["reason"] or "").startswith(SEND_FAILED) and findings["relay_by"] == "rtc_failed"
            and findings["run_done"] and findings["run_rest_intact"] and findings["markers_intact"]
            and findings["relay_seq_consecutive"] and findings["rtc_failed_count"] == 1)


CASES = {"throttled": case_throttled, "unread": case_unread, "deadline": case_deadline}


async def run(case, build, findings):
    bench = Bench(build, findings, ("--ice-server", "turn:127.0.0.1:3478,u,p") if case == "throttled" else ())
    try:
        await bench.start()
        return await CASES[case](bench, findings)
    finally:
        if bench.op:  # an open operator socket holds the server's stop for seconds
            await asyncio.wait_for(bench.op.ws.close(), 10)
        bench.stop()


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
