"""Real offerers against vantral-rtc-answer, run inside a loopback-only
network namespace (test_rtc_answer.py starts it under `unshare --net`).

usage: rtc_offer.py CASE ANSWERER (a path, or "aiortc" for aiortc as the answerer)
CASE: aiortc-echo | aiortc-wrong-fingerprint | aiortc-close-midway
      | aiortc-channel-never-opens | aiortc-relay | aiortc-bench | ours-bench
      | BROWSER-echo | BROWSER-stopped | BROWSER-relay-udp | BROWSER-relay-tcp
      | BROWSER-bench, BROWSER being chromium or firefox (headless, both
      running the same page scripts: Chromium driven over its DevTools
      protocol, Firefox on a page of our own loopback HTTP server that fetches
      the scripts and posts their results, see webrtc_ice/firefox.py)
Prints one JSON line of findings last; exit status 0 when every check held.
ANSWERER may be preceded by a launcher (e.g. "wine") through
RTC_ANSWERER_PREFIX (space-separated)."""

import asyncio
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import aioice.ice

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "webrtc_ice"))
from loopback_servers import TURN_PASS, TURN_USER, free_port, start_coturn, stop_process  # noqa: E402,F401
import firefox  # noqa: E402

# No packet may leave loopback: aioice's host addresses are pinned.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription  # noqa: E402

LABELS = ("terminal", "control-v1", "screen-v1")
WAIT = 20


class Answerer:
    """vantral-rtc-answer as a subprocess speaking JSON lines."""

    def __init__(self, argv):
        self.argv = argv
        self.lines = asyncio.Queue()
        self.states = []
        self.result = None

    async def start(self, offer_sdp):
        self.proc = await asyncio.create_subprocess_exec(
            *self.argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self.proc.stdin.write((json.dumps({"type": "offer", "sdp": offer_sdp}) + "\n").encode())
        await self.proc.stdin.drain()
        asyncio.get_running_loop().create_task(self._pump())
        while True:
            m = await asyncio.wait_for(self.lines.get(), WAIT)
            if m is None:
                raise RuntimeError("the answerer ended before its answer")
            if m.get("type") == "answer":
                return m["sdp"]

    async def _pump(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                await self.lines.put(None)
                return
            m = json.loads(line)
            if m.get("type") == "state":
                self.states.append(m)
            if "type" not in m:  # the result line, or an error alone
                self.result = m
            await self.lines.put(m)

    async def wait_state(self, name, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for s in self.states:
                if s["state"] == name:
                    return s
            await asyncio.sleep(0.05)
        return None

    async def finish(self, timeout=WAIT):
        try:
            await asyncio.wait_for(self.proc.wait(), timeout)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
        return self.proc.returncode


def answerer_argv(answerer, *args):
    if answerer == "aiortc":  # the other answerer the figures are compared with
        return [sys.executable, __file__, "--aiortc-answerer", *args]
    prefix = os.environ.get("RTC_ANSWERER_PREFIX", "").split()
    return prefix + [answerer, *args]


async def aiortc_answerer(args):
    """aiortc answering as vantral-rtc-answer does (the same JSON lines on
    stdin and stdout; --send-mib N in 16 KiB messages on "terminal", or
    --echo): the other answerer the browser figures are compared with."""
    import resource
    out = lambda m: print(json.dumps(m), flush=True)  # noqa: E731
    send_mib = int(args[args.index("--send-mib") + 1]) if "--send-mib" in args else 0
    echo = "--echo" in args
    loop = asyncio.get_running_loop()
    offer = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ended = asyncio.Event()

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    @pc.on("connectionstatechange")
    def on_state():
        state = {"new": "connecting", "connecting": "connecting"}.get(pc.connectionState, pc.connectionState)
        out({"type": "state", "state": state})
        if state in ("closed", "failed"):
            ended.set()

    async def send(ch):
        data, total, sent = os.urandom(16384), send_mib << 20, 0
        low = asyncio.Event()
        ch.bufferedAmountLowThreshold = 1 << 20
        ch.on("bufferedamountlow", low.set)
        t0 = time.monotonic()
        while sent < total:
            while ch.bufferedAmount > 4 << 20:
                low.clear()
                await low.wait()
            ch.send(data)
            sent += len(data)
        while ch.bufferedAmount:
            await asyncio.sleep(0.01)
        out({"sent_bytes": sent, "seconds": time.monotonic() - t0, "cpu_seconds": cpu()})

    @pc.on("datachannel")
    def on_channel(ch):
        if echo:
            ch.on("message", ch.send)
        if send_mib and ch.label == "terminal":
            ch.on("open", lambda: asyncio.ensure_future(send(ch)))
            if ch.readyState == "open":
                asyncio.ensure_future(send(ch))

    await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    out({"type": "answer", "sdp": pc.localDescription.sdp})
    dtls = pc.sctp.transport  # the offerer's close_notify ends it; the connection state may not say so

    @dtls.on("statechange")
    def on_dtls():
        if dtls.state == "closed" and not ended.is_set():
            out({"type": "state", "state": "closed"})
            ended.set()
    await ended.wait()
    if echo:
        out({"cpu_seconds": cpu()})
    await pc.close()


def tamper_fingerprint(sdp):
    out = []
    for line in sdp.splitlines():
        if line.startswith("a=fingerprint:sha-256 "):
            fp = line.split(" ", 1)[1]
            first = "00" if fp[:2] != "00" else "11"
            line = "a=fingerprint:sha-256 " + first + fp[2:]
        out.append(line)
    return "\r\n".join(out) + "\r\n"


async def wait_for(pred, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        await asyncio.sleep(0.02)
    return pred()


# --- aiortc ---------------------------------------------------------------------

async def aiortc_offer(ice_servers=(), relay_only=False):
    servers = [RTCIceServer(**s) for s in ice_servers]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    channels = {label: pc.createDataChannel(label) for label in LABELS}
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    if relay_only:
        sdp = "\r\n".join(l for l in sdp.splitlines()
                          if not (l.startswith("a=candidate:") and " typ relay" not in l)) + "\r\n"
    return pc, channels, sdp


async def aiortc_echo(answerer, findings):
    pc, channels, offer = await aiortc_offer()
    ans = Answerer(answerer_argv(answerer, "--echo"))
    await pc.setRemoteDescription(RTCSessionDescription(await ans.start(offer), "answer"))
    opened = await wait_for(lambda: all(c.readyState == "open" for c in channels.values()))
    findings["channels_open"] = opened
    st = await ans.wait_state("connected")
    findings["pair"] = st and [st.get("local"), st.get("remote")]

    term = channels["terminal"]
    got = []
    term.on("message", got.append)
    # Kinds: text, binary, empty text, empty binary.
    kinds = ["hello", b"\x00\x01\xff", "", b""]
    for k in kinds:
        term.send(k)
    await wait_for(lambda: len(got) >= len(kinds))
    findings["kinds_kept"] = [(type(x).__name__, x) for x in got[:4]] == [(type(x).__name__, x) for x in kinds]

    # 1 MiB of random bytes, intact.
    got.clear()
    data = os.urandom(1 << 20)
    for off in range(0, len(data), 16384):
        term.send(data[off:off + 16384])
    await wait_for(lambda: sum(len(x) for x in got) >= len(data), 30)
    back = b"".join(got)
    findings["mib_intact"] = hashlib.sha256(back).hexdigest() == hashlib.sha256(data).hexdigest()

    # Round trips of 64-byte messages.
    rtts = []
    for _ in range(200):
        got.clear()
        arrived = asyncio.Event()
        term.on("message", lambda m: arrived.set())
        t0 = time.perf_counter()
        term.send(b"r" * 64)
        await asyncio.wait_for(arrived.wait(), WAIT)
        rtts.append(time.perf_counter() - t0)
        term.remove_all_listeners("message")
        term.on("message", got.append)
    rtts.sort()
    findings["rtt_median_ms"] = round(rtts[len(rtts) // 2] * 1000, 3)

    # The offerer closes one channel, then the connection.
    channels["control-v1"].close()
    await asyncio.sleep(0.5)
    findings["other_channels_open"] = term.readyState == "open"
    await pc.close()
    findings["answerer_saw_close"] = (await ans.wait_state("closed")) is not None
    findings["exit"] = await ans.finish()
    findings["echo_result"] = ans.result
    findings["states"] = [s["state"] for s in ans.states]
    return all([findings["channels_open"], findings["kinds_kept"], findings["mib_intact"],
                findings["other_channels_open"], findings["answerer_saw_close"], findings["exit"] == 0,
                findings["pair"] == ["host", "host"]])


async def aiortc_wrong_fingerprint(answerer, findings):
    pc, channels, offer = await aiortc_offer()
    ans = Answerer(answerer_argv(answerer, "--echo"))
    await pc.setRemoteDescription(RTCSessionDescription(await ans.start(tamper_fingerprint(offer)), "answer"))
    failed = await ans.wait_state("failed", 30)
    findings["answerer_failed"] = failed is not None
    findings["no_channel_open"] = not any(c.readyState == "open" for c in channels.values())
    await pc.close()
    findings["exit"] = await ans.finish()
    return findings["answerer_failed"] and findings["no_channel_open"]


async def aiortc_close_midway(answerer, findings):
    """The offerer leaves part way through a transfer: the answerer's result
    says so and it exits non-zero."""
    pc, channels, offer = await aiortc_offer()
    ans = Answerer(answerer_argv(answerer, "--send-mib", "1024"))
    received = [0]
    channels["terminal"].on("message", lambda m: received.__setitem__(0, received[0] + len(m)))
    await pc.setRemoteDescription(RTCSessionDescription(await ans.start(offer), "answer"))
    findings["some_received"] = await wait_for(lambda: received[0] >= 1 << 20, WAIT)
    await pc.close()
    findings["exit"] = await ans.finish()
    findings["result"] = ans.result
    r = ans.result or {}
    return (findings["some_received"] and findings["exit"] == 1 and bool(r.get("error"))
            and 0 < r.get("sent_bytes", 0) < 1024 << 20)


async def aiortc_channel_never_opens(answerer, findings):
    """The answerer waits for a label the offerer never opens: an error line
    alone, and a non-zero exit."""
    pc, channels, offer = await aiortc_offer()
    ans = Answerer(answerer_argv(answerer, "--label", "never-opened", "--open-wait", "3"))
    await pc.setRemoteDescription(RTCSessionDescription(await ans.start(offer), "answer"))
    findings["channels_open"] = await wait_for(lambda: all(c.readyState == "open" for c in channels.values()))
    findings["exit"] = await ans.finish()
    findings["result"] = ans.result
    await pc.close()
    r = ans.result or {}
    return findings["channels_open"] and findings["exit"] == 1 and list(r) == ["error"] and "never-opened" in r["error"]


async def aiortc_relay(answerer, findings):
    workdir = tempfile.mkdtemp()
    port = free_port()
    turn = start_coturn(workdir, port)
    url = f"turn:127.0.0.1:{port}"
    try:
        pc, channels, offer = await aiortc_offer([{"urls": url, "username": TURN_USER, "credential": TURN_PASS}])
        ans = Answerer(answerer_argv(answerer, "--echo", "--relay-only", "--ice-server", url,
                                     "--ice-user", TURN_USER, "--ice-pass", TURN_PASS))
        await pc.setRemoteDescription(RTCSessionDescription(await ans.start(offer), "answer"))
        findings["channels_open"] = await wait_for(lambda: all(c.readyState == "open" for c in channels.values()))
        st = await ans.wait_state("connected")
        findings["pair"] = st and [st.get("local"), st.get("remote")]
        got = []
        channels["terminal"].on("message", got.append)
        channels["terminal"].send(b"through the relay")
        findings["echo"] = await wait_for(lambda: got == [b"through the relay"])
        await pc.close()
        findings["exit"] = await ans.finish()
        return findings["channels_open"] and findings["echo"] and findings["pair"] and findings["pair"][0] == "relay"
    finally:
        stop_process(turn)
        shutil.rmtree(workdir, ignore_errors=True)


async def aiortc_bench(answerer, findings):
    """Throughput and CPU of our answerer sending to aiortc."""
    mib = int(os.environ.get("RTC_BENCH_MIB", "64"))
    pc, channels, offer = await aiortc_offer()
    ans = Answerer(answerer_argv(answerer, "--send-mib", str(mib)))
    received = [0]
    channels["terminal"].on("message", lambda m: received.__setitem__(0, received[0] + len(m)))
    await pc.setRemoteDescription(RTCSessionDescription(await ans.start(offer), "answer"))
    t0 = None
    await wait_for(lambda: channels["terminal"].readyState == "open")
    t0 = time.monotonic()
    await wait_for(lambda: received[0] >= mib << 20, 300)
    elapsed = time.monotonic() - t0
    await pc.close()
    await ans.finish()
    findings.update(received=received[0], seconds=round(elapsed, 3), answerer=ans.result,
                    mb_per_s=round(received[0] / 1e6 / elapsed, 2))
    if ans.result:
        findings["answerer_cpu_ms_per_mb"] = round(ans.result["cpu_seconds"] * 1000 / (received[0] / 1e6), 2)
    return received[0] >= mib << 20


# --- the browsers: Chromium and Firefox -------------------------------------

class Chromium:
    def __init__(self):
        import websockets  # noqa: F401
        self.dir = tempfile.mkdtemp()
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--remote-debugging-port=0",
             f"--user-data-dir={self.dir}", "--allow-loopback-in-peer-connection",
             "--disable-features=WebRtcHideLocalIpsWithMdns", "--no-first-run", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.n = 0

    async def connect(self):
        import websockets
        port_file = os.path.join(self.dir, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and len(open(port_file).read().split()) >= 2:
                break
            await asyncio.sleep(0.1)
        port, path = open(port_file).read().split()[:2]
        self.ws = await websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None)
        await self.call("Browser.grantPermissions", {"permissions": ["audioCapture", "videoCapture"]})
        t = await self.call("Target.createTarget", {"url": "about:blank"})
        s = await self.call("Target.attachToTarget", {"targetId": t["result"]["targetId"], "flatten": True})
        self.session = s["result"]["sessionId"]

    async def call(self, method, params=None, session=None):
        self.n += 1
        mid = self.n
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        while True:
            r = json.loads(await self.ws.recv())
            if r.get("id") == mid:
                return r

    async def js(self, expression, timeout=WAIT):
        r = await asyncio.wait_for(self.call("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True}, self.session), timeout + 5)
        res = r.get("result", {})
        if "exceptionDetails" in res:
            raise RuntimeError(json.dumps(res["exceptionDetails"])[:500])
        return res.get("result", {}).get("value")

    def freeze(self):
        """Stops every process of the browser (SIGSTOP): a peer that vanished."""
        os.killpg(self.proc.pid, signal.SIGSTOP)

    async def close(self, frozen=False):
        if not frozen:
            try:
                await self.ws.close()
            except Exception:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the whole group, stopped or not
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


BROWSERS = {"chromium": Chromium, "firefox": firefox.PageDriver}


PAGE_OFFER_TEMPLATE = """(async () => {
  // The capture permission lets the page offer its loopback host candidates.
  try { (await navigator.mediaDevices.getUserMedia({audio: true})).getTracks().forEach(t => t.stop()); } catch (e) {}
  const pc = new RTCPeerConnection(%s);
  window.pc = pc;
  window.chs = {};
  // Bytes are counted from the start: the answerer may send before a later script runs.
  window.rx = {n: 0, t0: 0, last: 0};
  for (const l of %s) { const c = pc.createDataChannel(l); c.binaryType = 'arraybuffer'; window.chs[l] = c; }
  chs['terminal'].onmessage = e => { const t = performance.now(); if (!rx.t0) rx.t0 = t; rx.last = t;
    rx.n += e.data.byteLength ?? e.data.length; };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(r => { if (pc.iceGatheringState == 'complete') r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState == 'complete') r(); }; setTimeout(r, 5000); });
  return pc.localDescription.sdp; })()"""


def page_offer(config):
    """The page script that makes the offer with this RTCConfiguration."""
    return PAGE_OFFER_TEMPLATE % (json.dumps(config), json.dumps(list(LABELS)))


PAGE_OFFER = page_offer({"iceServers": []})

PAGE_CHECKS = """(async () => {
  const t = chs['terminal'];
  const wait = (p, ms) => new Promise((res, rej) => { const s = Date.now();
    const f = () => { if (p()) res(true); else if (Date.now() - s > ms) res(false); else setTimeout(f, 5); }; f(); });
  const out = {};
  out.open = await wait(() => Object.values(chs).every(c => c.readyState == 'open'), 20000);
  const got = [];
  t.onmessage = e => got.push(e.data);
  t.send('hello'); t.send(new Uint8Array([0, 1, 255]).buffer); t.send(''); t.send(new ArrayBuffer(0));
  await wait(() => got.length >= 4, 10000);
  const kind = x => typeof x == 'string' ? 'text:' + x : 'bin:' + Array.from(new Uint8Array(x)).join(',');
  out.kinds = got.slice(0, 4).map(kind);
  got.length = 0;
  const data = new Uint8Array(1 << 20);
  for (let i = 0; i < data.length; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
  for (let off = 0; off < data.length; off += 16384) t.send(data.slice(off, off + 16384));
  await wait(() => got.reduce((n, x) => n + x.byteLength, 0) >= data.length, 30000);
  const back = new Uint8Array(data.length); let o = 0;
  for (const x of got) { back.set(new Uint8Array(x), o); o += x.byteLength; }
  // (about:blank has no crypto.subtle: compare the bytes themselves)
  out.intact = o == data.length && back.every((b, i) => b == data[i]);
  const rtts = [];
  for (let i = 0; i < 200; i++) {
    const t0 = performance.now();
    await new Promise(r => { t.onmessage = () => r(); t.send(new Uint8Array(64).buffer); });
    rtts.push(performance.now() - t0); }
  rtts.sort((a, b) => a - b);
  out.rtt_median_ms = rtts[100];
  chs['control-v1'].close();
  await new Promise(r => setTimeout(r, 300));
  out.terminal_still_open = t.readyState == 'open';
  return out; })()"""

PAGE_RECEIVE = """(async () => {
  const total = %d;
  const s = performance.now();
  // Until everything arrived, or nothing has for 10 s.
  await new Promise(r => { const f = () => { if (rx.n >= total || performance.now() - Math.max(rx.last, s) > 10000) r();
    else setTimeout(f, 20); }; f(); });
  return {received: rx.n, seconds: ((rx.last || performance.now()) - (rx.t0 || s)) / 1000}; })()"""


def lost_consent_in_order(states):
    """The answerer's states show a peer gone silent: connected, then
    disconnected, then failed."""
    return ("connected" in states and "disconnected" in states and "failed" in states and
            states.index("connected") < states.index("disconnected") < states.index("failed"))


async def page_session(browser, answerer, args, findings, body, config=None, close_may_be_lost=False):
    """close_may_be_lost: the browser may tear down its path before its close
    is written (Firefox over a TURN TCP connection closes that connection at
    once, and its SCTP ABORT is sometimes never sent); then the answerer must
    notice the end by consent instead: disconnected, then failed."""
    page = BROWSERS[browser]()
    try:
        await page.connect()
        offer = await page.js(page_offer(config) if config else PAGE_OFFER)
        findings["offer_candidates"] = sum(1 for l in offer.splitlines() if l.startswith("a=candidate:"))
        ans = Answerer(answerer_argv(answerer, *args))
        answer = await ans.start(offer)
        await page.js("pc.setRemoteDescription({type: 'answer', sdp: %s})" % json.dumps(answer))
        ok = await body(page, ans)
        findings["states"] = [s["state"] for s in ans.states]
        await page.js("pc.close()")
        findings["answerer_saw_close"] = (await ans.wait_state("closed")) is not None
        ended = findings["answerer_saw_close"]
        if not ended and close_may_be_lost:
            # Consent: failed 30 s after the last answer; 20 s of those have passed.
            ended = (await ans.wait_state("failed", 20)) is not None
            findings["end_states"] = [s["state"] for s in ans.states]
            ended = ended and lost_consent_in_order(findings["end_states"])
        findings["answerer_saw_end"] = ended
        findings["exit"] = await ans.finish()
        return ok and ended
    finally:
        await page.close()


async def page_echo(browser, answerer, findings):
    async def body(page, ans):
        r = await page.js(PAGE_CHECKS, 90)
        findings.update(r)
        st = await ans.wait_state("connected")
        findings["pair"] = st and [st.get("local"), st.get("remote")]
        return (r["open"] and r["intact"] and r["terminal_still_open"]
                and r["kinds"] == ["text:hello", "bin:0,1,255", "text:", "bin:"])
    return await page_session(browser, answerer, ["--echo"], findings, body)


async def page_bench(browser, answerer, findings):
    mib = int(os.environ.get("RTC_BENCH_MIB", "64"))

    async def body(page, ans):
        await page.js("new Promise(r => { const f = () => chs['terminal'].readyState == 'open' ? r() : setTimeout(f, 5); f(); })")
        r = await page.js(PAGE_RECEIVE % (mib << 20), 300)
        await wait_for(lambda: ans.result is not None, 30)
        findings.update(received=r["received"], seconds=round(r["seconds"], 3), answerer=ans.result,
                        mb_per_s=round(r["received"] / 1e6 / r["seconds"], 2))
        if ans.result:
            findings["answerer_cpu_ms_per_mb"] = round(ans.result["cpu_seconds"] * 1000 / (r["received"] / 1e6), 2)
        return r["received"] >= mib << 20
    return await page_session(browser, answerer, ["--send-mib", str(mib)], findings, body)


PAGE_OPEN = """new Promise(r => { const s = Date.now(); const f = () =>
  Object.values(chs).every(c => c.readyState == 'open') ? r(true) : Date.now() - s > 20000 ? r(false) : setTimeout(f, 5);
  f(); })"""

PAGE_ECHO_ONE = """new Promise(r => { const t = chs['terminal']; const s = setTimeout(() => r(null), 10000);
  t.onmessage = e => { clearTimeout(s); r(typeof e.data == 'string' ? e.data : 'binary'); }; t.send('through the relay'); })"""


async def page_stopped(browser, answerer, findings):
    """The browser is stopped (SIGSTOP) once connected: our consent checks go
    unanswered, so the answerer goes disconnected, then failed, within its
    consent time-outs (8 s and 30 s of silence)."""
    page = BROWSERS[browser]()
    frozen = False
    try:
        await page.connect()
        offer = await page.js(PAGE_OFFER)
        ans = Answerer(answerer_argv(answerer, "--echo"))
        answer = await ans.start(offer)
        await page.js("pc.setRemoteDescription({type: 'answer', sdp: %s})" % json.dumps(answer))
        findings["open"] = await page.js(PAGE_OPEN, 25)
        findings["connected"] = (await ans.wait_state("connected")) is not None
        page.freeze()
        frozen = True
        stopped = time.monotonic()
        disconnected = await ans.wait_state("disconnected", 30)
        findings["disconnected_after_s"] = disconnected and round(time.monotonic() - stopped, 1)
        failed = await ans.wait_state("failed", 60)
        findings["failed_after_s"] = failed and round(time.monotonic() - stopped, 1)
        findings["states"] = [s["state"] for s in ans.states]
        findings["exit"] = await ans.finish()
        return bool(findings["open"] and findings["connected"] and lost_consent_in_order(findings["states"])
                    and findings["exit"] == 0
                    and findings["disconnected_after_s"] < 30 and findings["failed_after_s"] < 60)
    finally:
        await page.close(frozen)


async def page_relay(browser, answerer, findings, transport):
    """The browser with iceTransportPolicy "relay" and our answerer with relayed
    candidates only, both through coturn on loopback over UDP or TCP."""
    workdir = tempfile.mkdtemp()
    port = free_port()
    turn = start_coturn(workdir, port)
    try:
        url = f"turn:127.0.0.1:{port}?transport={transport}"
        config = {"iceServers": [{"urls": url, "username": TURN_USER, "credential": TURN_PASS}],
                  "iceTransportPolicy": "relay"}

        async def body(page, ans):
            findings["open"] = await page.js(PAGE_OPEN, 25)
            findings["echo"] = await page.js(PAGE_ECHO_ONE, 15)
            st = await ans.wait_state("connected")
            findings["pair"] = st and [st.get("local"), st.get("remote")]
            return findings["open"] and findings["echo"] == "through the relay" and findings["pair"] == ["relay", "relay"]
        return await page_session(browser, answerer, ["--echo", "--relay-only", "--ice-server", url, "--ice-user", TURN_USER,
                                                 "--ice-pass", TURN_PASS], findings, body, config,
                                  close_may_be_lost=browser == "firefox" and transport == "tcp")
    finally:
        stop_process(turn)
        shutil.rmtree(workdir, ignore_errors=True)


# --- our own offerer (bench/rtc_offer.cpp) ------------------------------------------

async def ours_bench(answerer, findings):
    """The answerer against our own offerer: throughput with CPU and RSS of
    both, then 64-byte round trips against an echoing answerer."""
    mib = int(os.environ.get("RTC_BENCH_MIB", "64"))
    offerer = os.environ.get("RTC_OFFERER", os.path.join(os.path.dirname(answerer), "vantral-rtc-offer"))

    async def run(offerer_args, answerer_args):
        off = await asyncio.create_subprocess_exec(offerer, *offerer_args, stdin=asyncio.subprocess.PIPE,
                                                   stdout=asyncio.subprocess.PIPE)
        offer = json.loads(await asyncio.wait_for(off.stdout.readline(), WAIT))
        ans = Answerer(answerer_argv(answerer, *answerer_args))
        answer = await ans.start(offer["sdp"])
        off.stdin.write((json.dumps({"type": "answer", "sdp": answer}) + "\n").encode())
        await off.stdin.drain()
        line = await asyncio.wait_for(off.stdout.readline(), 300)
        result = json.loads(line) if line else None
        await asyncio.wait_for(off.wait(), WAIT)
        await ans.finish()
        return result, ans.result, off.returncode

    got, sent, rc = await run(["--receive-mib", str(mib)], ["--send-mib", str(mib)])
    findings.update(offerer=got, answerer=sent, offerer_exit=rc)
    if not got or not sent or rc != 0:
        return False
    mb = got["received_bytes"] / 1e6
    findings.update(mb_per_s=round(mb / got["seconds"], 2),
                    answerer_cpu_ms_per_mb=round(sent["cpu_seconds"] * 1000 / mb, 2),
                    offerer_cpu_ms_per_mb=round(got["cpu_seconds"] * 1000 / mb, 2),
                    answerer_rss_per_peer_kib=sent["rss_kib"] - sent["rss_base_kib"])
    rtt, echoed, rc2 = await run(["--rtt", "200"], ["--echo"])
    findings.update(rtt=rtt, rtt_exit=rc2)
    return bool(rtt) and rc2 == 0 and got["received_bytes"] >= mib << 20


CASES = {
    "aiortc-echo": aiortc_echo,
    "aiortc-wrong-fingerprint": aiortc_wrong_fingerprint,
    "aiortc-close-midway": aiortc_close_midway,
    "aiortc-channel-never-opens": aiortc_channel_never_opens,
    "aiortc-relay": aiortc_relay,
    "aiortc-bench": aiortc_bench,
    "ours-bench": ours_bench,
}
# The same page scripts in each browser.
for _name in BROWSERS:
    CASES.update({
        f"{_name}-echo": lambda a, f, b=_name: page_echo(b, a, f),
        f"{_name}-stopped": lambda a, f, b=_name: page_stopped(b, a, f),
        f"{_name}-relay-udp": lambda a, f, b=_name: page_relay(b, a, f, "udp"),
        f"{_name}-relay-tcp": lambda a, f, b=_name: page_relay(b, a, f, "tcp"),
        f"{_name}-bench": lambda a, f, b=_name: page_bench(b, a, f),
    })


def main():
    if sys.argv[1] == "--aiortc-answerer":
        asyncio.run(aiortc_answerer(sys.argv[2:]))
        return
    case, answerer = sys.argv[1], sys.argv[2]
    findings = {"case": case}
    try:
        ok = asyncio.run(asyncio.wait_for(CASES[case](answerer, findings), 400))
    except Exception as e:  # the findings line says what broke
        findings["error"] = f"{type(e).__name__}: {e}"
        ok = False
    findings["ok"] = bool(ok)
    print(json.dumps(findings), flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
