"""The reference server's web console in the operators' browsers, headless
Chromium and headless Firefox ESR, driving the Linux client and (in Chromium)
the Windows x64 client under Wine: join by code, the terminal, the screen
(capture, click, typing), tasks, the connection indicator, the fall back to
the relay when the browser's UDP is blocked, and the operator token.

Everything (Xvfb, the server, the client, Wine, xev and the browser) runs in a
network namespace that has only the loopback interface, so that no WebRTC
packet can leave the machine. Chromium is driven over the DevTools protocol
on a pipe (fds 3 and 4), which crosses the namespace boundary; Firefox over
WebDriver BiDi on its own loopback port, carried across by a helper inside the
namespace (webrtc_ice/firefox.py, which also makes its profile). Screenshots
of the console in each state go to build/console-screenshots/ (the Windows
client's with "-wine" in their names, Firefox's with "-firefox").

The Linux client goes through every case in each browser; the Windows client
through the essentials (join, the shell's echo, a capture, "direct", the relay).
VANTRAL_CLIENT and VANTRAL_CLIENT_WIN name other builds of the client;
VANTRAL_WEB_CONSOLE_WINE_DIR the Wine prefix's folder (default
build/web-console-wine, never the run's own); VANTRAL_SKIP_WINE=1 skips Wine.
"""
import base64
import fcntl
import json
import os
import pathlib
import queue
import re
import secrets
import shutil
import sys
import subprocess
import tempfile
import threading
import time

import pytest
from conftest import require_built

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "webrtc_ice"))
import firefox  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEVSERVER = ROOT / "tools" / "devserver" / "devserver.py"
LINUX_CLIENT = pathlib.Path(os.environ.get("VANTRAL_CLIENT", ROOT / "build/linux/src/client/vantral-client"))
WINDOWS_CLIENT = pathlib.Path(os.environ.get("VANTRAL_CLIENT_WIN",
                                             ROOT / "build/windows-x64/src/client/vantral-client.exe"))
WINE = "/usr/lib/wine/wine64"
WINE_DIR = pathlib.Path(os.environ.get("VANTRAL_WEB_CONSOLE_WINE_DIR", ROOT / "build/web-console-wine"))
XTERM_JS = ROOT / "tools" / "devserver" / "web" / "node_modules" / "@xterm" / "xterm" / "lib" / "xterm.js"
SHOTS = ROOT / "build" / "console-screenshots"
CHROMIUM = shutil.which("chromium")
FIREFOX_PY = pathlib.Path(firefox.__file__)
TOKEN = "console-test-" + secrets.token_hex(8)
SCREEN = (1280, 800)
XEV_GEOMETRY = (400, 300, 700, 400)  # width, height, x, y on the screen
WAIT = 45  # seconds any single condition may take on a loaded machine


def _netns_ok():
    if CHROMIUM is None or os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not _netns_ok(), reason="needs root (a network namespace) and Debian's chromium")


class Lines:
    """The lines a process writes to one stream, collected by a thread."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace"))

    def text(self):
        with self._lock:
            return "".join(self.lines)

    def wait(self, pattern, timeout=WAIT):
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = rx.search(self.text())
            if m:
                return m
            time.sleep(0.1)
        raise AssertionError(f"{pattern!r} not seen in:\n{self.text()[-3000:]}")


class Namespace:
    """A network namespace with only lo, held by a process of its own."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && echo up && exec sleep 900"],
            stdout=subprocess.PIPE)
        assert self.holder.stdout.readline().strip() == b"up"
        self.procs = []

    def _enter(self, args):
        return ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net", "--"] + [str(a) for a in args]

    def popen(self, args, **kw):
        proc = subprocess.Popen(self._enter(args), **kw)
        self.procs.append(proc)
        return proc

    def run(self, args, timeout=WAIT, **kw):
        """Runs a command inside the namespace to its end; fails on a non-zero exit."""
        r = subprocess.run(self._enter(args), capture_output=True, text=True, timeout=timeout, **kw)
        assert r.returncode == 0, f"{args}: {r.returncode}\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}"
        return r.stdout

    def block_udp_of(self, process_name):
        """Drops every UDP datagram from or to the ports the named processes
        hold (as `ss` shows them), by routing rules that come before the
        local table; TCP stays as it was. Returns the ports."""
        ports = set()
        for line in self.run(["ss", "-Huanp"]).splitlines():
            fields = line.split()
            if len(fields) >= 6 and f'(("{process_name}"' in line:
                ports.add(int(fields[3].rsplit(":", 1)[1]))
        assert ports, self.run(["ss", "-Huanp"])
        for family in ("-4", "-6"):
            for port in sorted(ports):
                for side in ("sport", "dport"):
                    self.run(["ip", family, "rule", "add", "pref", "10", "ipproto", "udp", side, port, "blackhole"])
            self.run(["ip", family, "rule", "add", "pref", "100", "lookup", "local"])
            self.run(["ip", family, "rule", "del", "pref", "0"])
        return sorted(ports)

    def close(self):
        for proc in reversed(self.procs + [self.holder]):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


class Page:
    """What the tests do with the browser's one page, in either browser.
    A browser's reader hands each message to _deliver (an answer to the call
    waiting for its id, or an event) and, when its pipe ends, answers every
    call still waiting with _fail_waiting."""

    def _deliver(self, msg):
        if "id" in msg:
            with self._lock:
                q = self._waiting.pop(msg["id"], None)
            if q is not None:
                q.put(msg)
        else:
            self.events.put(msg)

    def _fail_waiting(self, reply):
        with self._lock:
            for q in self._waiting.values():
                q.put(reply)
            self._waiting.clear()

    def wait_js(self, expression, what, timeout=WAIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.js(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"{what}: {expression} stayed false; console events: "
                             f"{self.js('(window.vantralConsole || {}).events')}")

    def click_element(self, selector):
        r = self.js(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); e.scrollIntoView("
                    "{block: 'center'}); const r = e.getBoundingClientRect(); "
                    "return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        self.click(r[0], r[1])

    def type_line(self, text):
        self.insert_text(text)
        self.key("Enter", "\r", "Enter", 13)

    def fill(self, selector, value):
        self.js(f"document.querySelector({json.dumps(selector)}).value = {json.dumps(value)}")

    def screenshot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        (SHOTS / f"{name}.png").write_bytes(base64.b64decode(self.png()))


class Chromium(Page):
    """Chromium with the DevTools protocol on a pipe; one page, one session."""

    UDP_PROCESS = "chromium"  # the process whose sockets carry WebRTC

    def __init__(self, ns, profile):
        to_browser_r, self._w = os.pipe()
        self._r, from_browser_w = os.pipe()
        # Above fd 4, so that the shell's "3<&a 4>&b" cannot overwrite one with the other.
        for name in ("to_browser_r", "from_browser_w"):
            fd = locals()[name]
            high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(fd)
            if name == "to_browser_r":
                to_browser_r = high
            else:
                from_browser_w = high
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-default-browser-check", "--remote-debugging-pipe",
                f"--user-data-dir={profile}", "--window-size=1400,1000",
                "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                "about:blank"]
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.proc = ns.popen(["/bin/bash", "-c", f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w}', "sh"] + args,
                             pass_fds=(to_browser_r, from_browser_w), env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next = 0
        self._lock = threading.Lock()
        self._waiting = {}
        self.events = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.page("Page.enable")
        self.page("Runtime.enable")

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._r, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            for raw in messages:
                self._deliver(json.loads(raw))
        self._fail_waiting({"error": {"message": "browser pipe closed"}})

    def call(self, method, session=None, timeout=WAIT, **params):
        with self._lock:
            self._next += 1
            ident = self._next
            q = self._waiting[ident] = queue.Queue()
        msg = {"id": ident, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self._w, json.dumps(msg).encode() + b"\0")
        try:
            reply = q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer to {method}") from None
        if "error" in reply:
            raise AssertionError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def page(self, method, **params):
        return self.call(method, session=self.session, **params)

    def js(self, expression):
        res = self.page("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in res:
            raise AssertionError(f"{expression}: {res['exceptionDetails']}")
        return res["result"].get("value")

    def open(self, url):
        self.page("Page.navigate", url=url)
        self.wait_js("document.readyState === 'complete'", "page load")

    def click(self, x, y, button="left"):
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.page("Input.dispatchMouseEvent", type=kind, x=x, y=y, button=button,
                      clickCount=0 if kind == "mouseMoved" else 1)

    def key(self, key, text=None, code=None, vk=None):
        params = {"key": key}
        if code:
            params["code"] = code
        if vk:
            params["windowsVirtualKeyCode"] = vk
        self.page("Input.dispatchKeyEvent", type="keyDown", text=text or "", **params)
        self.page("Input.dispatchKeyEvent", type="keyUp", **params)

    def insert_text(self, text):
        self.page("Input.insertText", text=text)

    def resize(self, width, height):
        self.page("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1, mobile=False)

    def reset_size(self):
        self.page("Emulation.clearDeviceMetricsOverride")

    def png(self):
        return self.page("Page.captureScreenshot", format="png")["data"]

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except AssertionError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._w)
        self._reader.join(timeout=10)
        os.close(self._r)


class Firefox(Page):
    """Firefox ESR with WebDriver BiDi, carried over the pipes of a helper
    (webrtc_ice/firefox.py --bidi-pipe) that runs inside the namespace; a
    fresh profile whose prefs keep every request on loopback and give the
    console's origin the capture permissions (host candidates, no mDNS)."""

    UDP_PROCESS = "Socket Process"  # the process whose sockets carry WebRTC
    KEYS = {"Enter": "\ue007"}
    BUTTONS = {"left": 0, "middle": 1, "right": 2}

    def __init__(self, ns, profile, origin):
        firefox.make_profile(profile, [origin])
        # The window's size as Chromium's (headless Firefox takes it from the environment).
        env = dict(firefox.environment(profile), MOZ_HEADLESS_WIDTH="1400", MOZ_HEADLESS_HEIGHT="1000")
        self.proc = ns.popen(["/usr/bin/python3", FIREFOX_PY, "--bidi-pipe", profile], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr = Lines(self.proc.stderr)
        self._next = 0
        self._lock = threading.Lock()
        self._waiting = {}
        self.events = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.call("session.new", timeout=firefox.START_WAIT, capabilities={})
        self.context = self.call("browsingContext.getTree")["contexts"][0]["context"]

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self._deliver(json.loads(raw))
        self._fail_waiting({"type": "error", "error": "pipe closed", "message": self.stderr.text()[-2000:]})

    def call(self, method, timeout=WAIT, **params):
        with self._lock:
            self._next += 1
            ident = self._next
            q = self._waiting[ident] = queue.Queue()
        self.proc.stdin.write(json.dumps({"id": ident, "method": method, "params": params}).encode() + b"\n")
        self.proc.stdin.flush()
        try:
            reply = q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer to {method}") from None
        if reply.get("type") == "error":
            raise AssertionError(f"{method}: {reply.get('error')}: {reply.get('message')}")
        return reply.get("result", {})

    @classmethod
    def value(cls, remote):
        """A BiDi remote value as the JSON value it stands for."""
        kind, v = remote["type"], remote.get("value")
        if kind in ("undefined", "null"):
            return None
        if kind == "number" and isinstance(v, str):
            return float(v.replace("Infinity", "inf"))
        if kind in ("array", "set"):
            return [cls.value(x) for x in v or []]
        if kind in ("object", "map"):
            return {k if isinstance(k, str) else cls.value(k): cls.value(x) for k, x in v or []}
        return v

    def js(self, expression):
        r = self.call("script.evaluate", expression=expression, target={"context": self.context},
                      awaitPromise=True, resultOwnership="none")
        if r["type"] == "exception":
            raise AssertionError(f"{expression}: {r['exceptionDetails'].get('text')}")
        return self.value(r["result"])

    def open(self, url):
        self.call("browsingContext.navigate", context=self.context, url=url, wait="complete")
        self.wait_js("document.readyState === 'complete'", "page load")

    def actions(self, *sources):
        self.call("input.performActions", context=self.context, actions=list(sources))

    def click(self, x, y, button="left"):
        b = self.BUTTONS[button]
        self.actions({"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                      "actions": [{"type": "pointerMove", "x": round(x), "y": round(y)},
                                  {"type": "pointerDown", "button": b}, {"type": "pointerUp", "button": b}]})

    def key(self, key, text=None, code=None, vk=None):
        value = self.KEYS.get(key, text or key)
        self.actions({"type": "key", "id": "keyboard",
                      "actions": [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]})

    def insert_text(self, text):
        self.actions({"type": "key", "id": "keyboard", "actions": [
            a for ch in text for a in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})]})

    def resize(self, width, height):
        self.call("browsingContext.setViewport", context=self.context, viewport={"width": width, "height": height})

    def reset_size(self):
        self.call("browsingContext.setViewport", context=self.context, viewport=None)

    def png(self):
        return self.call("browsingContext.captureScreenshot", context=self.context)["data"]

    def close(self):
        try:
            self.call("session.end", timeout=10)
        except AssertionError:
            pass
        self.proc.stdin.close()  # the helper ends the browser
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=10)


class World:
    """Xvfb, the server, one build of the client, xev and a browser in one namespace."""

    def __init__(self, tmp, build, browser="chromium"):
        self.build = build
        self.browser_name = browser
        self.windows = build == "windows-x64"
        self.firefox = browser == "firefox"
        self.os = "windows" if self.windows else "linux"
        self.exe = WINDOWS_CLIENT if self.windows else LINUX_CLIENT
        self.wine_env = None
        self.ns = Namespace()
        try:
            self._start(tmp, browser)
        except BaseException:
            self.close()
            raise

    def path(self, p):
        """A host path as the client sees it."""
        return "Z:" + str(p).replace("/", "\\") if self.windows else str(p)

    def _start(self, tmp, browser):
        xvfb = self.ns.popen(["Xvfb", "-displayfd", "1", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                              "-nolisten", "tcp"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.display = ":" + xvfb.stdout.readline().decode().strip()
        env = dict(os.environ, DISPLAY=self.display, HOME=str(tmp), XDG_CONFIG_HOME=str(tmp / "config"),
                   XDG_STATE_HOME=str(tmp / "state"), XDG_RUNTIME_DIR=str(tmp))
        w, h, x, y = XEV_GEOMETRY
        xev = self.ns.popen(["xev", "-geometry", f"{w}x{h}+{x}+{y}", "-event", "keyboard", "-event", "button"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.xev = Lines(xev.stdout)

        server = self.ns.popen(["/usr/bin/python3", str(DEVSERVER), "--port", "0", "--operator-port", "0",
                                "--exit-after", "600", "--operator-token", TOKEN],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.server_err = Lines(server.stderr)
        info = json.loads(server.stdout.readline())
        self.server_out = Lines(server.stdout)
        self.client_url = info["clientURL"]
        self.console_url = info["consoleURL"]
        self.base = self.console_url.split("/?", 1)[0]

        args = [self.exe, "--server", info["clientURL"], "--device-id-file", self.path(tmp / "device-id"),
                "--task-data-dir", self.path(tmp / "tasks"), "--allow-sleep", "--no-stdin", "--quiet"]
        if self.windows:
            # A prefix of this test's own, prepared (and its server started)
            # inside the namespace; the shim gives cmd.exe the pseudo console.
            self.wine_env = dict(env, WINE_ENV_DIR=str(WINE_DIR))
            self.ns.run(["/bin/sh", "-c", f". {ROOT / 'scripts/wine-env.sh'} && wine_env_start {ROOT} "
                         "</dev/null >/dev/null 2>&1"], env=self.wine_env, timeout=180)
            self.wine_env.update(WINEDEBUG="-all", WINEPREFIX=str(WINE_DIR / "prefix"),
                                 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
            shim = self.exe.parents[2] / "tests" / "conpty_shim.exe"
            args = [WINE] + args + ["--shell", f"{self.path(shim)} cmd.exe"]
        client = self.ns.popen(args, env=self.wine_env or env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.client = client
        self.client_out = Lines(client.stdout)
        self.client_err = Lines(client.stderr)
        self.code = self.client_out.wait(r"协助码：([0-9A-Z]{4}-[0-9A-Z]{4})\n", timeout=WAIT * 2).group(1)
        if browser == "firefox":
            self.browser = Firefox(self.ns, tmp / "profile", self.base)
        else:
            self.browser = Chromium(self.ns, tmp / "profile")
            self.browser.call("Browser.grantPermissions", permissions=["audioCapture", "videoCapture"],
                              origin=self.base)

    def shot(self, name):
        self.browser.screenshot(name + ("-wine" if self.windows else "") + ("-firefox" if self.firefox else ""))

    def close(self):
        try:
            if getattr(self, "browser", None):
                self.browser.close()
        finally:
            self.ns.close()
            if self.wine_env:
                # Whatever Windows processes are left (the shim, cmd.exe) end with the server.
                subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=self.wine_env, timeout=60,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def linux_only(world, why):
    if world.windows:
        pytest.skip(f"the Linux client covers this: {why}")


# The client's build, and the browser ("-firefox"; Chromium otherwise).
@pytest.fixture(scope="module", params=["linux", "windows-x64", "linux-firefox"])
def world(request):
    if not XTERM_JS.exists():
        pytest.fail("xterm.js is missing: run npm ci in tools/devserver/web (scripts/install-deps.sh test does)")
    build, firefox_run, _ = request.param.partition("-firefox")
    browser = "firefox" if firefox_run else "chromium"
    if browser == "firefox" and firefox.FIREFOX is None:
        pytest.skip("firefox-esr is not installed")
    if build == "linux":
        if not LINUX_CLIENT.exists():
            pytest.fail(f"{LINUX_CLIENT} is missing: build the linux preset first")
    elif os.environ.get("VANTRAL_SKIP_WINE") == "1":
        pytest.skip("VANTRAL_SKIP_WINE=1")
    elif not os.path.exists(WINE):
        pytest.skip("wine64 is not installed")
    else:
        require_built(WINDOWS_CLIENT)
    with tempfile.TemporaryDirectory(prefix="vantral-web-") as d:
        w = World(pathlib.Path(d), build, browser)
        try:
            yield w
        finally:
            w.close()


@pytest.fixture(scope="module")
def joined(world):
    """The console open at its URL and joined to the client by its code."""
    b = world.browser
    b.open(world.console_url)
    b.wait_js(f"document.querySelector('#devices tr[data-code=\"{world.code}\"]') !== null", "device listed")
    row = b.js(f"Array.from(document.querySelectorAll('#devices tr[data-code=\"{world.code}\"] td'), "
               "td => td.textContent)")
    assert row[0] == world.code and row[3] == world.os, row
    world.shot("01-devices")
    b.click_element("#join-code")
    b.insert_text(world.code.lower())
    b.click_element("#join-form button")
    b.wait_js("window.vantralConsole.joined", "joined")
    b.wait_js("['direct', 'turn', 'websocket'].includes(window.vantralConsole.mode)", "a transport")
    return b


def marker_echo(world, b, tag):
    """Types a command whose output is a computed marker into the terminal;
    waits for the result (which the typed line itself does not contain)."""
    b.click_element("#terminal")
    n = secrets.randbelow(1000) + 1000
    want = f"{tag}-{n * 3}"
    if not world.windows:
        b.type_line(f"echo {tag}-$(({n}*3))")
        b.wait_js(f"window.vantralConsole.terminalText().includes('{want}')", f"{tag} echoed")
        return
    # cmd.exe under Wine starts slowly and may miss the first lines: typed
    # again until the output shows.
    for _ in range(5):
        b.type_line(f"set /a V={n}*3 >NUL")
        b.type_line(f"echo {tag}-%V%")
        try:
            b.wait_js(f"window.vantralConsole.terminalText().includes('{want}')", f"{tag} echoed", timeout=15)
            return
        except AssertionError:
            continue
    raise AssertionError(f"{want} never shown: " + b.js("window.vantralConsole.terminalText()")[-1000:])


@pytest.mark.cost(8)
def test_terminal_latency_and_resize(world, joined):
    linux_only(world, "ResizePseudoConsole is not implemented by Wine")
    b = joined
    b.wait_js("window.vantralConsole.mode === 'direct'", "indicator direct")
    assert b.js("document.getElementById('mode').textContent") == "direct"
    marker_echo(world, b, "vantral")
    # The round trips: the client's from its metric reports, the page's own.
    b.wait_js("window.vantralConsole.clientRttMs !== null && window.vantralConsole.operatorRttMs !== null",
              "latency figures")
    assert "operator–server: –" not in b.js("document.getElementById('latency').textContent")
    world.shot("02-terminal")

    before = b.js("[window.vantralConsole.termCols, window.vantralConsole.termRows]")
    b.resize(1000, 700)
    b.wait_js(f"window.vantralConsole.termCols < {before[0]} && window.vantralConsole.termRows < {before[1]}",
              "terminal smaller")
    b.click_element("#terminal")
    # The shell's size is the page's latest one (asked again while the fit settles).
    for _ in range(5):
        b.type_line("stty size")
        try:
            b.wait_js("(() => { const s = window.vantralConsole, want = s.termRows + ' ' + s.termCols;"
                      " return s.terminalText().split('\\n').some(l => l.trim() === want); })()",
                      "the shell sees the new size", timeout=10)
            break
        except AssertionError:
            continue
    else:
        raise AssertionError("stty size never showed the page's size: "
                             + b.js("window.vantralConsole.terminalText()")[-500:])
    world.shot("03-resized")
    b.reset_size()


def test_screen_capture(world, joined):
    b = joined
    b.wait_js("window.vantralConsole.mode === 'direct'", "indicator direct")
    b.click_element("#capture")
    b.wait_js("window.vantralConsole.lastImage && window.vantralConsole.lastImage.verified", "screenshot shown")
    img = b.js("window.vantralConsole.lastImage")
    # Down-scaled to the page's default width, and rebuilt from "screen-v1" chunks.
    assert (img["width"], img["height"], img["via"]) == (1024, SCREEN[1] * 1024 // SCREEN[0], "WebRTC"), img
    # The xev window is white on the dark root window: the image shows it.
    colours = b.js("""(() => {
        const img = document.getElementById('screen');
        const c = document.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        const g = c.getContext('2d'); g.drawImage(img, 0, 0);
        const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
        return [at(%d, %d), at(5, 5)];
    })()""" % ((XEV_GEOMETRY[2] + 30) * 1024 // SCREEN[0], (XEV_GEOMETRY[3] + 30) * 1024 // SCREEN[0]))
    assert min(colours[0]) > 200 and max(colours[1]) < 200, colours
    world.shot("04-capture")


def test_click_and_typing(world, joined):
    b = joined
    # A click on the image, in the middle of the xev window.
    w, h, x, y = XEV_GEOMETRY
    target = (x + w // 2, y + h // 2)
    point = b.js("""(() => {
        const img = document.getElementById('screen');
        img.scrollIntoView({block: 'center'});
        const r = img.getBoundingClientRect();
        return [r.left + %f * r.width, r.top + %f * r.height];
    })()""" % ((target[0] + 0.5) / SCREEN[0], (target[1] + 0.5) / SCREEN[1]))
    shown = b.js("window.vantralConsole.images")
    b.click(point[0], point[1])
    result = b.wait_js("window.vantralConsole.lastResult", "ui_action_result")
    assert abs(result["x"] - target[0]) <= 3 and abs(result["y"] - target[1]) <= 3, (result, target)
    b.wait_js(f"window.vantralConsole.lastImage.requestId === {json.dumps(result['requestId'])} && "
              f"window.vantralConsole.images > {shown}", "the readback replaces the view")
    world.shot("05-click-readback")
    # Wine's input reaches Windows programs, not xev: the readback above is
    # the Windows client's proof; the typing below is the Linux client's.
    if world.windows:
        return
    world.xev.wait(r"ButtonPress event")

    # Keys typed on the focused screen reach the window under the pointer.
    word = "vantral"
    for ch in word:
        b.key(ch, ch, "Key" + ch.upper())
    deadline = time.time() + WAIT
    while time.time() < deadline:
        typed = "".join(re.findall(r"KeyPress event.*?keysym 0x[0-9a-f]+, (\w+)\)", world.xev.text(), re.S))
        if word in typed:
            break
        time.sleep(0.2)
    assert word in typed, world.xev.text()[-2000:]
    b.wait_js("!window.vantralConsole.lastUiError || window.vantralConsole.lastImage", "screen settled")
    world.shot("06-typed")


@pytest.mark.cost(11)
def test_live_view(world, joined):
    """The page's live mode asks for the next picture as each one ends, shows
    its rate, pauses while the tab is hidden and stops when turned off."""
    b = joined
    b.wait_js("window.vantralConsole.mode === 'direct'", "indicator direct")
    frames = "window.vantralConsole.live.frames"
    b.click_element("#live")
    b.wait_js(f"{frames} >= 4", "live pictures")
    live = b.js("window.vantralConsole.live")
    assert live["on"] and live["fps"] > 0 and live["latencyMs"], live
    assert b.js("window.vantralConsole.lastImage.verified")
    assert b.js("document.getElementById('live-stats').textContent").startswith("live: "), live

    def settles(what):
        """Waits until the count stays put for two seconds (a request in
        flight may still end); returns it."""
        deadline = time.time() + WAIT
        last = b.js(frames)
        while time.time() < deadline:
            time.sleep(2)
            now = b.js(frames)
            if now == last:
                return now
            last = now
        raise AssertionError(f"live pictures never stopped {what}")

    # Clicks while pictures keep arriving land where they were aimed (the
    # next picture loading must not change how a click maps).
    w, h, x, y = XEV_GEOMETRY
    for i in range(5):
        target = (x + w * (i + 1) // 6, y + h // 2)
        point = b.js("""(() => {
            const img = document.getElementById('screen');
            img.scrollIntoView({block: 'center'});
            const r = img.getBoundingClientRect();
            return [r.left + %f * r.width, r.top + %f * r.height];
        })()""" % ((target[0] + 0.5) / SCREEN[0], (target[1] + 0.5) / SCREEN[1]))
        before = b.js("window.vantralConsole.lastResult && window.vantralConsole.lastResult.requestId")
        if i % 2 == 0:
            b.click(point[0], point[1])
        else:
            # The click comes while the next picture loads: the element's
            # natural size then reads 0 (as Chromium reports it between a new
            # source's fetch and its decoding; made certain here).
            b.js("""(() => {
                const img = document.getElementById('screen');
                for (const p of ['naturalWidth', 'naturalHeight'])
                    Object.defineProperty(img, p, {configurable: true, get: () => 0});
                img.dispatchEvent(new MouseEvent('click', {bubbles: true, detail: 1, clientX: %f, clientY: %f}));
                delete img.naturalWidth;
                delete img.naturalHeight;
                return true; })()""" % (point[0], point[1]))
        result = b.wait_js(f"(() => {{ const r = window.vantralConsole.lastResult; "
                           f"return r && r.requestId !== {json.dumps(before)} && r; }})()", f"click {i} result")
        assert abs(result["x"] - target[0]) <= 3 and abs(result["y"] - target[1]) <= 3, (i, result, target)
        time.sleep(0.6)  # not a double click

    # A hidden tab asks for nothing; visible again, live view goes on.
    b.js("Object.defineProperty(document, 'hidden', {configurable: true, get: () => true}); "
         "document.dispatchEvent(new Event('visibilitychange')); true")
    paused = settles("while the tab was hidden")
    assert b.js("document.getElementById('live-stats').textContent") == "live: paused (tab hidden)"
    b.js("Object.defineProperty(document, 'hidden', {configurable: true, get: () => false}); "
         "document.dispatchEvent(new Event('visibilitychange')); true")
    b.wait_js(f"{frames} >= {paused + 3}", "live pictures again")
    b.click_element("#live")
    settles("once turned off")
    assert b.js("document.getElementById('live-stats').textContent") == ""


def test_task_output_result_and_repeat(world, joined):
    linux_only(world, "the task runner's Windows side has tests of its own")
    b = joined
    b.fill("#task-command", "echo task-$((20+22)); echo oops >&2; exit 3")
    b.fill("#task-timeout", "20")
    b.click_element("#task-form button")
    task_id = b.wait_js("Object.keys(window.vantralConsole.tasks).find(k => "
                        "window.vantralConsole.tasks[k].replies === 1)", "task result")
    t = b.js(f"window.vantralConsole.tasks[{json.dumps(task_id)}]")
    assert (t["status"], t["exitCode"]) == ("failed", 3), t
    assert "task-42" in t["output"] and "oops" in t["output"], t
    assert "exit 3" in b.js(f"document.getElementById('task-{task_id}').textContent")
    world.shot("07-task")

    # Repeating by id gets the stored result; the command does not run again.
    b.click_element("#repeat-form button")
    b.wait_js(f"window.vantralConsole.tasks[{json.dumps(task_id)}].replies === 2", "repeated result")
    t = b.js(f"window.vantralConsole.tasks[{json.dumps(task_id)}]")
    assert (t["status"], t["exitCode"], t["output"].count("task-42")) == ("failed", 3, 1), t

    # A long task is cancelled from its row.
    b.fill("#task-command", "sleep 60")
    b.click_element("#task-form button")
    long_id = b.wait_js("Object.keys(window.vantralConsole.tasks).find(k => "
                        "window.vantralConsole.tasks[k].command === 'sleep 60' && "
                        "window.vantralConsole.tasks[k].status === 'running')", "long task running")
    b.click_element(f"#task-{long_id} .cancel")
    b.wait_js(f"window.vantralConsole.tasks[{json.dumps(long_id)}].status === 'cancelled'", "cancelled")
    world.shot("08-task-cancelled")


def test_direct_path(world, joined):
    b = joined
    failure = b.js("window.vantralConsole.rtcFailure")
    assert not failure, failure
    b.wait_js("window.vantralConsole.mode === 'direct'", "direct path")
    marker_echo(world, b, "direct")
    world.shot("09-direct")


@pytest.mark.cost(10)
def test_relay_when_the_browser_udp_is_blocked(world, joined):
    """Once the session runs direct, the browser's UDP is dropped: the client
    notices the lasting disconnection and reports "rtc_failed", the server
    starts the relay, the indicator says "websocket" and the shell goes on."""
    b = joined
    b.wait_js("window.vantralConsole.mode === 'direct'", "direct path")
    marker_echo(world, b, "before")
    ports = world.ns.block_udp_of(world.browser.UDP_PROCESS)
    # 8 s without consent answers, then 2.5 s of lasting disconnection.
    b.wait_js("window.vantralConsole.mode === 'websocket'", f"the relay after blocking UDP ports {ports}",
              timeout=WAIT * 2)
    state = b.js("({failure: window.vantralConsole.rtcFailure, reason: window.vantralConsole.relayReason,"
                 " events: window.vantralConsole.events})")
    assert state["failure"] == "WebRTC ICE 连接持续中断", state
    assert state["reason"] == "WebRTC failed: WebRTC ICE 连接持续中断", state
    assert any(e.startswith("relay on (asked by rtc_failed)") for e in state["events"]), state
    assert b.js("document.getElementById('mode').textContent") == "websocket"
    marker_echo(world, b, "relayed")
    world.shot("12-relay")


def test_token_is_required(world, joined):
    linux_only(world, "the server's check does not depend on the client")
    b = joined
    statuses = b.js("""Promise.all([
        fetch('/devices').then(r => r.status),
        fetch('/devices?token=wrong-token').then(r => r.status),
        fetch('/?token=wrong-token').then(r => r.status),
        fetch('/').then(r => r.status),
        new Promise(done => {
            const ws = new WebSocket('ws://' + location.host + '/ws/operator?code=%s');
            ws.onclose = e => done(e.code);
        }),
    ])""" % world.code)
    # 1006: the upgrade itself was refused (an accepted socket would close with 4409).
    assert statuses == [401, 403, 403, 401, 1006], statuses
    b.open(world.base + "/?token=wrong-token")
    assert "wrong operator token" in b.js("document.body.innerText")
    world.shot("10-wrong-token")
    assert TOKEN not in world.server_out.text() and TOKEN not in world.server_err.text()


def test_page_webrtc_with_a_stand_in_answerer(world):
    """The page's own WebRTC path, against a stand-in client that answers with
    aiortc: the indicator says "direct", the terminal travels on its channel
    and a screenshot is rebuilt by the page from "screen-v1" chunks."""
    linux_only(world, "the stand-in replaces the client")
    pytest.importorskip("aiortc")
    stand_in = world.ns.popen(["/usr/bin/python3", __file__, "--stand-in", world.client_url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Lines(stand_in.stdout), Lines(stand_in.stderr)
    try:
        code = out.wait(r"code (\S+)\n").group(1)
        b = world.browser
        b.open(world.console_url + "&code=" + code)
        b.wait_js("window.vantralConsole.joined && window.vantralConsole.mode === 'direct'", "direct path")
        assert b.js("document.getElementById('mode').textContent") == "direct"
        b.click_element("#terminal")
        word = "webrtc-" + secrets.token_hex(3)
        b.type_line(word)
        b.wait_js(f"window.vantralConsole.terminalText().includes('{word[::-1]}')", "reversed line")
        b.click_element("#capture")
        img = b.wait_js("window.vantralConsole.lastImage", "screenshot over the channel")
        assert (img["via"], img["verified"], img["width"], img["height"]) == ("WebRTC", True, 120, 80), img
        assert img["byteCount"] > 16384  # two chunks at least
        world.shot("11-webrtc-stand-in")
    finally:
        stand_in.terminate()
        stand_in.wait(timeout=10)
        assert "Traceback" not in err.text(), err.text()


def _png(width, height):
    import struct
    import zlib
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))


def stand_in(url):
    """A client that answers the page's offer with aiortc (host candidates on
    127.0.0.1 only), reverses each terminal line, and answers a capture with a
    120x80 PNG sent as mux frames on "screen-v1"."""
    import asyncio
    import hashlib
    import struct

    import aioice.ice
    import websockets
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc.sdp import candidate_from_sdp

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

    async def main():
        ws = await websockets.connect(url, compression=None, ping_interval=None)
        await ws.send(json.dumps({"type": "client_register", "deviceId": "dev-stand-in", "hostname": "stand-in",
                                  "username": "tester", "os": "linux", "capabilities": ["mux-v1"]}))
        online = json.loads(await ws.recv())
        print("code", online["assistCode"], flush=True)
        pc, session, channels, line = None, "", {}, bytearray()

        async def on_open(label):
            if len(channels) == 3 and all(c.readyState == "open" for c in channels.values()):
                await ws.send(json.dumps({"type": "rtc_connected", "sessionId": session, "mode": "direct"}))

        def on_channel(dc):
            channels[dc.label] = dc
            dc.on("open", lambda: asyncio.ensure_future(on_open(dc.label)))
            if dc.readyState == "open":
                asyncio.ensure_future(on_open(dc.label))

            @dc.on("message")
            def on_message(data):
                if dc.label != "terminal" or isinstance(data, str):
                    return
                for byte in data:
                    if byte == 13:
                        dc.send(b"\r\n" + bytes(line[::-1]) + b"\r\n")
                        line.clear()
                    else:
                        line.append(byte)
                        dc.send(bytes([byte]))

        async for text in ws:
            m = json.loads(text)
            if m["type"] == "server_connected":
                session = m["sessionId"]
            elif m["type"] == "rtc_offer":
                pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
                pc.on("datachannel", on_channel)
                await pc.setRemoteDescription(RTCSessionDescription(m["sdp"], "offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                await ws.send(json.dumps({"type": "rtc_answer", "sdp": pc.localDescription.sdp,
                                          "sdpType": "answer"}))
            elif m["type"] == "rtc_ice_candidate" and pc is not None:
                c = m["candidate"]
                if c.get("candidate"):
                    cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                    cand.sdpMid, cand.sdpMLineIndex = c.get("sdpMid"), c.get("sdpMLineIndex")
                    await pc.addIceCandidate(cand)
            elif m["type"] == "ui_request" and m.get("action") == "capture":
                image = _png(120, 80)
                chunks = [image[i:i + 16384] for i in range(0, len(image), 16384)]
                frame = {"requestId": m["requestId"], "deviceId": "dev-stand-in", "displayId": "primary",
                         "imageFormat": "png", "byteCount": len(image),
                         "sha256": hashlib.sha256(image).hexdigest(), "chunkCount": len(chunks),
                         "capturedAt": int(time.time() * 1000)}
                await ws.send(json.dumps({"type": "ui_accepted", "requestId": m["requestId"], "status": "running"}))
                await ws.send(json.dumps({"type": "ui_frame_start", **frame}))
                tag = hashlib.sha256(m["requestId"].encode()).digest()[:16]
                for seq, piece in enumerate(reversed(chunks), 1):  # out of order on purpose
                    seq = len(chunks) - seq + 1
                    channels["screen-v1"].send(struct.pack(">4sBBBBII", b"VT2\0", 1, 3, 0, 0, seq, len(piece))
                                               + tag + piece)
                await ws.send(json.dumps({"type": "ui_frame_end", **frame}))

    asyncio.run(main())


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--stand-in":
    stand_in(sys.argv[2])
