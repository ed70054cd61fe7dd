#!/usr/bin/python3
"""usage: /usr/bin/python3 bench/browser_session_bench.py [--client PATH] [--wine-client PATH] [--mib N]
       [--wine-mib N] [--keys N] [--captures N] [--live-seconds N] [--live-width W] [--clicks N]
       [--no-linux] [--answerer PATH]   (as root: a loopback-only network namespace; Debian's chromium)

An assistance session in the reference server's web console (headless
Chromium, the operator's WebRTC offerer) with the real client, measured at the
browser:
- terminal output: `head -c N /dev/zero | base64` (cmd.exe under Wine: `type`
  of a file of the same text) timed from the Enter to the end marker at the
  page's xterm write, over the "terminal" channel and then over the relay
  (after the browser's UDP is dropped); as MB/s and as a ratio of the raw rate
  of the same output read from a pty on the host; on Linux also with the
  writes kept from xterm (what the path delivers, without the terminal's
  parsing and drawing on the page's one thread), and what vantral-rtc-answer
  alone sends to the page in messages of the terminal's block size;
- keystroke echo: one character through the page's terminal input to the
  shell's echo at the page, median of N, over the channel and over the relay;
  "added by the client" is the channel's echo less the channel's round trip
  (the same keystrokes echoed by vantral-rtc-answer, our stack without the
  client, on a second peer connection of the page) and less the shell's own
  echo through a pty on the host;
- a 1920x1080 capture over "screen-v1": from the request to the last chunk in
  the browser, and to the image shown (JPEG and PNG), median of N;
- live view (the page's live mode, JPEG at --live-width) on a busy screen that
  redraws every frame (bench/busy_screen.cpp, build/linux/bench): frames a
  second, request to picture, the client's CPU per frame and resident memory
  every 10 s over --live-seconds; then a click on the picture to the first
  picture showing its effect, median of --clicks.
Prints one JSON object per build. Linux client by default; the Windows x64
client under Wine with --wine-client (Wine prefix: VANTRAL_WEB_CONSOLE_WINE_DIR).
"""
import argparse
import json
import os
import pathlib
import pty
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUSY_SCREEN = ROOT / "build" / "linux" / "bench" / "vantral_busy_screen"
SCREEN_W, SCREEN_H = 1920, 1080
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import test_web_console as wc  # noqa: E402  (the namespace, the browser and the world of the test)

# Before the page's own script: every peer connection and channel it makes is
# kept for the bench, and the screen channel's last message is stamped.
HOOK = """
window.__bench = {pcs: [], chan: {}, screenLast: 0, screenBytes: 0, writes: 0, writeBytes: 0, lastWrite: 0,
                  watch: null, watchAt: 0, onWrite: null, term: null};
(() => {
  const PC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends PC {
    constructor(...a) { super(...a); __bench.pcs.push(this); }
    createDataChannel(label, ...r) {
      const dc = super.createDataChannel(label, ...r);
      __bench.chan[label] = dc;
      if (label === 'screen-v1') dc.addEventListener('message', (e) => {
        __bench.screenLast = performance.now(); __bench.screenBytes += e.data.byteLength; });
      return dc;
    }
  };
})();
"""

# After xterm.js loaded: every write to the terminal counted and stamped; the
# end marker looked for in the last bytes of each write only.
TERM_HOOK = """(() => {
  const dec = new TextDecoder();
  const write = Terminal.prototype.write, open = Terminal.prototype.open;
  Terminal.prototype.open = function (...a) { __bench.term = this; return open.apply(this, a); };
  Terminal.prototype.write = function (d, cb) {
    const B = __bench, t = performance.now();
    B.term = this; B.writes += 1; B.writeBytes += d.length; B.lastWrite = t;
    if (B.watch && !B.watchAt) {
      const tail = typeof d === 'string' ? d.slice(-96) : dec.decode(d.subarray(Math.max(0, d.length - 96)));
      if ((B.seen + tail).includes(B.watch)) B.watchAt = t;
      B.seen = tail;
    }
    if (B.onWrite) { const f = B.onWrite; B.onWrite = null; f(t); }
    if (B.discard && d.length) return;  // delivery alone, without xterm's parsing and drawing
    return write.call(this, d, cb);
  };
  return true; })()"""

# The end: the marker in the last bytes of a write; or, with inBuffer (a
# console that repaints, as Wine's does), the marker on the terminal's screen,
# the end being the last write before it was seen there.
OUTPUT_RUN = """(async (line, marker, inBuffer) => {
  const B = __bench;
  await new Promise((r) => B.term.write('', r));  // what xterm still had to parse, parsed
  B.watch = inBuffer ? null : marker; B.watchAt = 0; B.seen = '';
  const bytes0 = B.writeBytes, t0 = performance.now();
  B.term.input(line + '\\r', true);
  const check = () => {
    if (inBuffer && window.vantralConsole.terminalText().includes(marker)) B.watchAt = B.lastWrite;
    return B.watchAt;
  };
  await new Promise((r) => { const f = () => (check() || performance.now() - t0 > 300000) ? r()
    : setTimeout(f, inBuffer ? 100 : 20); f(); });
  B.watch = null;
  return {seconds: ((B.watchAt || performance.now()) - t0) / 1000, bytes: B.writeBytes - bytes0, done: !!B.watchAt};
})(%s, %s, %s)"""

# "clear" drops the typed line: ^U for bash; cmd.exe has no such key here, so
# Enter runs it as a command that does not exist.
ECHO_RUN = """(async (n, clear) => {
  const B = __bench, out = [];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await new Promise((r) => B.term.write('', r));
  for (let i = 0; i < n; i++) {
    await sleep(20);
    const got = new Promise((r) => { B.onWrite = r; });
    const t0 = performance.now();
    B.term.input('x', true);
    const t = await Promise.race([got, sleep(3000).then(() => null)]);
    if (t !== null) out.push(t - t0);
  }
  B.onWrite = null;
  B.term.input(clear, true);
  return out;
})(%d, %s)"""

PAIR_RTT = """(async () => {
  const pc = __bench.pcs[__bench.pcs.length - 1];
  const stats = await pc.getStats();
  for (const s of stats.values()) {
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded')
      return {current: s.currentRoundTripTime, total: s.totalRoundTripTime, responses: s.responsesReceived};
  }
  return null; })()"""

CAPTURE_RUN = """(async (format) => {
  const B = __bench, s = window.vantralConsole;
  document.getElementById('max-width').value = '1920';
  document.getElementById('format').value = format;
  const images = s.images;
  B.screenLast = 0;
  const t0 = performance.now();
  document.getElementById('capture').click();
  await new Promise((r) => { const f = () => (s.images > images || performance.now() - t0 > 60000) ? r() : setTimeout(f, 2); f(); });
  const shown = performance.now();
  return {lastChunkMs: B.screenLast ? B.screenLast - t0 : null, shownMs: shown - t0, image: s.lastImage};
})(%s)"""


# Live view: the page's own live mode at a width, JPEG; the counters it keeps.
LIVE_ON = """((width) => {
  document.getElementById('max-width').value = String(width);
  document.getElementById('format').value = 'jpeg';
  const box = document.getElementById('live');
  if (!box.checked) box.click();
  return true; })(%d)"""

LIVE_STATE = "(() => { const l = window.vantralConsole.live; return {frames: l.frames, latencyMs: l.latencyMs.slice()}; })()"

# A click on the picture (dispatched by the browser as a user's) at image
# point (px, py): the time from the click to the first picture shown whose
# pixel there is the busy screen's click mark (magenta).
CLICK_ARM = """((px, py, iw, ih) => {
  const img = document.getElementById('screen'), B = window.__clickBench = {t0: 0, t1: 0};
  const c = document.createElement('canvas'), g = c.getContext('2d', {willReadFrequently: true});
  img.addEventListener('click', () => { if (!B.t0) B.t0 = performance.now(); }, {capture: true, once: true});
  const onLoad = () => {
    if (!B.t0 || B.t1) return;
    c.width = img.naturalWidth; c.height = img.naturalHeight; g.drawImage(img, 0, 0);
    const d = g.getImageData(px, py, 1, 1).data;
    if (d[0] > 200 && d[1] < 90 && d[2] > 200) { B.t1 = performance.now(); img.removeEventListener('load', onLoad); }
  };
  img.addEventListener('load', onLoad);
  img.scrollIntoView({block: 'center'});
  const r = img.getBoundingClientRect();
  return [r.left + (px + 0.5) * r.width / iw, r.top + (py + 0.5) * r.height / ih];
})(%d, %d, %d, %d)"""


def process_figures(pid):
    """CPU seconds (user+system) and resident MiB of a process."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = 0.0
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) / 1024
    return cpu, rss


def live_view(world, b, seconds, width, clicks):
    """Frames a second, request-to-picture time, client CPU per frame and the
    client's resident memory every 10 s over `seconds` of live view; then the
    click-to-effect time on the busy screen, median of `clicks`."""
    busy = world.ns.popen([str(BUSY_SCREEN)], env=dict(os.environ, DISPLAY=world.display),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert busy.stdout.readline().strip() == b"ready"
        pid = world.client.pid
        b.js(LIVE_ON % width)
        b.wait_js("window.vantralConsole.live.frames >= 3", "live pictures", timeout=90)
        time.sleep(2)
        start = b.js(LIVE_STATE)
        cpu0, rss0 = process_figures(pid)
        t0 = time.monotonic()
        rss = [round(rss0, 1)]
        while time.monotonic() - t0 < seconds:
            time.sleep(min(10, max(0.1, seconds - (time.monotonic() - t0))))
            rss.append(round(process_figures(pid)[1], 1))
        end = b.js(LIVE_STATE)
        cpu1, _ = process_figures(pid)
        elapsed = time.monotonic() - t0
        frames = end["frames"] - start["frames"]
        latency = end["latencyMs"][-min(frames, len(end["latencyMs"])):] if frames else []
        figures = {
            "width": width, "seconds": round(elapsed, 1), "frames": frames,
            "frames_per_s": round(frames / elapsed, 2),
            "request_to_picture_ms": {"median": round(statistics.median(latency), 1),
                                      "p90": round(sorted(latency)[int(len(latency) * 0.9)], 1)} if latency else None,
            "client_cpu_ms_per_frame": round((cpu1 - cpu0) * 1000 / frames, 2) if frames else None,
            "client_rss_mib_every_10s": rss,
        }
        # Clicks at points of a 10 x 4 grid away from the video, a new point
        # each time (a point already marked would show its mark at once).
        times = []
        img_w = width
        img_h = SCREEN_H * width // SCREEN_W
        assert clicks <= 40, "at most 40 clicks: each needs a point of its own"
        rows = (img_h // 8, img_h * 2 // 8, img_h * 6 // 8, img_h * 7 // 8)
        for i in range(clicks):
            px = img_w // 12 + (i % 10) * (img_w // 12)
            py = rows[i // 10]
            x, y = b.js(CLICK_ARM % (px, py, img_w, img_h))
            time.sleep(0.3)
            b.click(x, y)
            b.wait_js("window.__clickBench.t1 > 0", f"click {i} shown", timeout=60)
            times.append(b.js("window.__clickBench.t1 - window.__clickBench.t0"))
            time.sleep(0.5)
        figures["click_to_effect_ms"] = {"median": round(statistics.median(times), 1),
                                         "min": round(min(times), 1), "max": round(max(times), 1)} if times else None
        b.js("document.getElementById('live').click(); true")
        return figures
    finally:
        busy.terminate()
        busy.wait(timeout=30)


def xwd(path, width, height):
    """A 24-bit XWD image for xwud: a gradient with a block of noise (a photo's
    worth of detail) and bands of thin stripes (text-like), so that encoders
    have something to do."""
    name = b"bench\0"
    header = struct.pack(">25I", 100 + len(name), 7, 2, 24, width, height, 0, 1, 32, 1, 32, 32, width * 4, 4,
                         0xFF0000, 0xFF00, 0xFF, 8, 256, 0, width, height, 0, 0, 0)
    rows = []
    noise = os.urandom(width * height // 4 * 4)
    for y in range(height):
        row = bytearray(struct.pack(">I", ((y * 255 // height) << 16) | 0x3050) * width)
        if height // 4 <= y < height * 3 // 4:  # noise in the middle half
            a = (y - height // 4) * (width // 2) * 4
            row[width: width + width * 2] = noise[a: a + width * 2]
        if y % 18 < 12 and y < height // 4:  # text-like stripes above
            for x in range(40, width - 40, 14):
                row[x * 4: x * 4 + 32] = b"\0\0\0\0\xff\xff\xff\xff" * 4
        rows.append(bytes(row))
    path.write_bytes(header + name + b"".join(rows))


def raw_output_rate(shell_command):
    """The same output read from a pty on the host: bytes and seconds."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/sh", ["/bin/sh", "-c", shell_command])
    n, t0 = 0, time.perf_counter()
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        n += len(chunk)
    seconds = time.perf_counter() - t0
    os.waitpid(pid, 0)
    os.close(fd)
    return n, seconds


def raw_shell_echo(samples):
    """The shell's own echo of one typed character through a pty (bash with
    its line editor, as the console's shell), in milliseconds."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["/bin/bash", "--norc", "--noprofile", "-i"], dict(os.environ, PS1="$ "))
    out = []

    def drain(timeout):
        got = b""
        while select.select([fd], [], [], timeout)[0]:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the shell has ended
                break
            if not chunk:
                break
            got += chunk
            timeout = 0.05
        return got
    drain(1.0)
    for _ in range(samples):
        t0 = time.perf_counter()
        os.write(fd, b"x")
        while b"x" not in os.read(fd, 4096):
            pass
        out.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.005)
    os.write(fd, b"\x15exit\r")
    drain(0.5)
    os.waitpid(pid, 0)
    os.close(fd)
    return statistics.median(out)


# The same keystroke rhythm on a channel of a second peer connection of the
# page, to vantral-rtc-answer --echo (our stack without the client): the
# channel's own round trip, from which the client's share is told apart.
STACK_ECHO_RUN = """(async (n) => {
  const t = chs['terminal'], out = [];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await new Promise((r) => { const f = () => t.readyState == 'open' ? r() : setTimeout(f, 5); f(); });
  for (let i = 0; i < n; i++) {
    await sleep(20);
    const got = new Promise((r) => { t.onmessage = () => r(performance.now()); });
    const t0 = performance.now();
    t.send('x');
    const t1 = await Promise.race([got, sleep(3000).then(() => null)]);
    if (t1 !== null) out.push(t1 - t0);
  }
  return out;
})(%d)"""


def stack_peer(world, b, answerer, *args):
    """A second peer connection of the page (rtc_offer's Chromium offer: the
    channels in `chs`, bytes on "terminal" counted in `rx`) answered by
    vantral-rtc-answer; returns the answerer's process."""
    sys.path.insert(0, str(ROOT / "tests" / "integration" / "webrtc"))
    from rtc_offer import CHROME_OFFER
    offer = evaluate(b, CHROME_OFFER)
    proc = world.ns.popen([answerer, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    proc.stdin.write((json.dumps({"type": "offer", "sdp": offer}) + "\n").encode())
    proc.stdin.flush()
    for line in proc.stdout:
        m = json.loads(line)
        if m.get("type") == "answer":
            evaluate(b, "pc.setRemoteDescription({type: 'answer', sdp: %s})" % json.dumps(m["sdp"]))
            return proc
    raise AssertionError("vantral-rtc-answer gave no answer")


def end_peer(b, proc):
    evaluate(b, "pc.close()")
    proc.stdin.close()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stack_delivery(world, b, answerer, mib):
    """What our stack alone delivers to the page: MiB in messages of the
    terminal's block size (8192 bytes)."""
    from rtc_offer import CHROME_RECEIVE
    proc = stack_peer(world, b, answerer, "--send-mib", str(mib), "--msg-size", "8192")
    try:
        r = evaluate(b, CHROME_RECEIVE % (mib << 20))
        return {"mb_per_s": round(r["received"] / 1e6 / r["seconds"], 2), "bytes": r["received"],
                "seconds": round(r["seconds"], 3)}
    finally:
        end_peer(b, proc)


def stack_echo(world, b, answerer, keys):
    """Keystroke-like round trips between the page and vantral-rtc-answer --echo."""
    proc = stack_peer(world, b, answerer, "--echo")
    try:
        return evaluate(b, STACK_ECHO_RUN % keys)
    finally:
        end_peer(b, proc)


def echo_figures(samples):
    ordered = sorted(samples)
    return {"median": round(statistics.median(ordered), 3), "min": round(ordered[0], 3),
            "p90": round(ordered[len(ordered) * 9 // 10], 3), "samples": len(ordered)}


def evaluate(b, expression, timeout=330):
    """Runtime.evaluate with a time limit of its own (the test's is 45 s)."""
    res = b.call("Runtime.evaluate", session=b.session, timeout=timeout, expression=expression,
                 returnByValue=True, awaitPromise=True)
    if "exceptionDetails" in res:
        raise AssertionError(f"{expression}: {res['exceptionDetails']}")
    return res["result"].get("value")


def output_runs(world, b, mib, runs, host_text):
    results = []
    for i in range(runs):
        n = 1000 + i
        marker = f"done-{n * 7}"
        if world.windows:
            b.js(f"__bench.term.input({json.dumps(f'set /a V={n}*7 >NUL')} + '\\r', true)")
            time.sleep(1)
            line = f"type {world.path(host_text)} & echo done-%V%"
        else:
            line = f"head -c {mib << 20} /dev/zero | base64; echo done-$(({n}*7))"
        r = evaluate(b, OUTPUT_RUN % (json.dumps(line), json.dumps(marker), json.dumps(world.windows)))
        assert r["done"], r
        results.append(r)
    best = statistics.median(r["bytes"] / r["seconds"] for r in results)
    return {"mb_per_s": round(best / 1e6, 2), "runs": [(r["bytes"], round(r["seconds"], 3)) for r in results]}


def measure(build, exe, args):
    mib = args.mib if build == "linux" else args.wine_mib
    wc.SCREEN = (1920, 1080)
    if build == "linux":
        wc.LINUX_CLIENT = pathlib.Path(exe)
    else:
        wc.WINDOWS_CLIENT = pathlib.Path(exe)
    figures = {"build": build}
    with tempfile.TemporaryDirectory(prefix="vantral-bench-") as d:
        tmp = pathlib.Path(d)
        image = tmp / "screen.xwd"
        xwd(image, 1920, 1080)
        host_text = tmp / "output.txt"
        subprocess.run(f"head -c {mib << 20} /dev/zero | base64 > {host_text}", shell=True, check=True)
        world = wc.World(tmp, build)
        try:
            world.ns.popen(["xwud", "-in", image], env=dict(os.environ, DISPLAY=world.display),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            b = world.browser
            b.page("Page.addScriptToEvaluateOnNewDocument", source=HOOK)
            b.open(world.console_url)
            b.js(TERM_HOOK)
            b.js(f"document.getElementById('join-code').value = {json.dumps(world.code)}; "
                               "document.querySelector('#join-form button').click(); true")
            b.wait_js("window.vantralConsole.mode === 'direct'", "direct path", timeout=90)
            # The shell starts at the first input.
            b.js("__bench.term.input('\\r', true)")
            b.wait_js("__bench.writes > 0", "the shell's first output", timeout=90)
            if world.windows:
                time.sleep(5)  # cmd.exe under Wine: its banner and prompt first
            time.sleep(1)

            raw_cmd = f"cat {host_text}" if world.windows else f"head -c {mib << 20} /dev/zero | base64"
            n, s = raw_output_rate(raw_cmd)
            figures["raw_pty"] = {"mb_per_s": round(n / s / 1e6, 2), "bytes": n, "seconds": round(s, 3)}
            figures["shell_echo_on_host_ms"] = round(raw_shell_echo(args.keys), 3)
            echo = evaluate(b, ECHO_RUN % (args.keys, json.dumps("\r" if world.windows else "\x15")))
            pair = b.js(PAIR_RTT)
            figures["output_channel"] = output_runs(world, b, mib, 3, host_text)
            if not world.windows:
                b.js("__bench.discard = true")
                figures["output_channel_without_xterm"] = output_runs(world, b, mib, 3, host_text)
                b.js("__bench.discard = false")
            figures["echo_channel_ms"] = echo_figures(echo)
            figures["ice_pair_rtt_ms"] = pair and pair["current"] is not None and round(pair["current"] * 1000, 3)
            if args.answerer and not world.windows:
                figures["echo_stack_only_ms"] = echo_figures(stack_echo(world, b, args.answerer, args.keys))
                figures["output_stack_only"] = stack_delivery(world, b, args.answerer, mib)
                figures["echo_added_by_client_ms"] = round(
                    figures["echo_channel_ms"]["median"] - figures["echo_stack_only_ms"]["median"]
                    - figures["shell_echo_on_host_ms"], 3)
            for fmt in ("jpeg", "png"):
                shots = [evaluate(b, CAPTURE_RUN % json.dumps(fmt)) for _ in range(args.captures)]
                assert all(s["image"] and s["image"]["verified"] and s["image"]["via"] == "WebRTC"
                           and s["image"]["width"] == 1920 for s in shots), shots
                figures[f"capture_1920x1080_{fmt}"] = {
                    "to_last_chunk_ms": round(statistics.median(s["lastChunkMs"] for s in shots), 1),
                    "to_shown_ms": round(statistics.median(s["shownMs"] for s in shots), 1),
                    "bytes": shots[-1]["image"]["byteCount"]}

            if args.live_seconds:
                # Wine's injected input reaches Windows programs only, not the
                # X program that marks clicks: no click figure for that build.
                figures["live_view"] = live_view(world, b, args.live_seconds, args.live_width,
                                                 0 if world.windows else args.clicks)

            ports = world.ns.block_udp_of("chromium")
            b.wait_js("window.vantralConsole.mode === 'websocket'", f"the relay (UDP {ports} dropped)", timeout=90)
            time.sleep(1)
            echo = evaluate(b, ECHO_RUN % (args.keys, json.dumps("\r" if world.windows else "\x15")))
            figures["output_relay"] = output_runs(world, b, mib, 3, host_text)
            if not world.windows:
                b.js("__bench.discard = true")
                figures["output_relay_without_xterm"] = output_runs(world, b, mib, 3, host_text)
                b.js("__bench.discard = false")
            figures["echo_relay_ms"] = echo_figures(echo)
            raw = figures["raw_pty"]["mb_per_s"]
            figures["ratio_channel"] = round(figures["output_channel"]["mb_per_s"] / raw, 3)
            figures["ratio_relay"] = round(figures["output_relay"]["mb_per_s"] / raw, 3)
            for path in ("channel", "relay"):
                bare = figures.get(f"output_{path}_without_xterm")
                if bare:
                    figures[f"ratio_{path}_without_xterm"] = round(bare["mb_per_s"] / raw, 3)
        finally:
            world.close()
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", default=str(wc.LINUX_CLIENT))
    ap.add_argument("--wine-client")
    ap.add_argument("--no-linux", action="store_true", help="only the Windows client")
    ap.add_argument("--answerer", help="vantral-rtc-answer, for the channel's own round trip "
                    "(default: the one beside the client's build)")
    ap.add_argument("--mib", type=int, default=8)
    ap.add_argument("--wine-mib", type=int, default=1, help="output size for the Windows client (Wine's console is slow)")
    ap.add_argument("--keys", type=int, default=200)
    ap.add_argument("--captures", type=int, default=5)
    ap.add_argument("--live-seconds", type=int, default=60,
                    help="seconds of live view on a busy screen (0: none; needs the vantral_busy_screen program)")
    ap.add_argument("--live-width", type=int, default=1280)
    ap.add_argument("--clicks", type=int, default=20, help="clicks timed to their effect in live view")
    args = ap.parse_args()
    if args.answerer is None:
        guess = pathlib.Path(args.client).resolve().parents[2] / "src" / "webrtc" / "vantral-rtc-answer"
        args.answerer = str(guess) if guess.exists() else None
    if not wc._netns_ok():
        sys.exit("needs root (a network namespace) and Debian's chromium")
    if not args.no_linux:
        print(json.dumps(measure("linux", args.client, args)), flush=True)
    if args.wine_client:
        print(json.dumps(measure("windows-x64", args.wine_client, args)), flush=True)


if __name__ == "__main__":
    main()
