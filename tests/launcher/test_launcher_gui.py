"""Vantral.exe under Wine (x64 build): installing from a download folder, the
single instance, the window's texts and layout, the supervisor running the
real client against the reference server, and the start-at-login checkbox.

Run by CTest (launcher_gui) with the paths of the build in the environment.
The tests use a Wine prefix of their own (its LOCALAPPDATA tree, Run key and
instance mutex are the launcher's to change) and the display of the test run
(or an Xvfb of their own). Texts printed by Wine's own programs are never
compared: everything is read back through launcher_probe.exe as JSON.
"""
import hashlib
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import time
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from harness import DevServer, Operator  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
EXE = pathlib.Path(os.environ.get("LAUNCHER_EXE", "/nonexistent"))
PROBE = pathlib.Path(os.environ.get("LAUNCHER_PROBE", "/nonexistent"))
CERTS = os.environ.get("LAUNCHER_CERTS", "")
PORT = os.environ.get("LAUNCHER_PORT", "")
WINE_DIR = pathlib.Path(os.environ.get("LAUNCHER_WINE_DIR", "/tmp/vantral-launcher-wine"))
OUT = pathlib.Path(os.environ.get("LAUNCHER_OUT", "/tmp/vantral-launcher-out"))

VERSION = "20261105-windows-gui-v2.0.0"
ONLINE = "已上线，把协助码发给技术人员。"
CODE = re.compile(r"^[A-Z0-9]{4}-[A-Z0-9]{4}$")

# The window's controls in creation order: class, id, text, x, y, width, height (96 DPI units).
NOTE = ("安装位置：%LOCALAPPDATA%\\Vantral。首次运行时，Windows SmartScreen 或杀毒软件可能提示“未知发布者”"
        "（本程序暂未做代码签名）。无需把密码发给任何人；点“停止并退出”后，协助码立即失效。\n版本 " + VERSION)
LAYOUT = [
    ("Static", 0, "Vantral", 30, 22, 460, 36),
    ("Static", 0, "把协助码发给技术人员。关闭窗口会最小化；点“停止并退出”才结束协助。", 30, 66, 460, 44),
    ("Static", 0, None, 30, 120, 460, 56),
    ("Static", 0, None, 30, 186, 460, 44),
    ("Button", 101, "复制协助码", 30, 240, 140, 36),
    ("Button", 102, "重新连接", 184, 240, 120, 36),
    ("Button", 103, "停止并退出", 318, 240, 172, 36),
    ("Button", 104, "登录这台电脑后自动打开", 30, 292, 460, 26),
    ("Static", 0, NOTE, 30, 328, 460, 72),
]
COPY, RECONNECT, STOP, LOGIN = 101, 102, 103, 104

pytestmark = pytest.mark.skipif(not EXE.is_file() or not PROBE.is_file(), reason="launcher build not given")


class Wine:
    """A Wine prefix of the launcher tests with a persistent server."""

    def __init__(self):
        self.prefix = WINE_DIR / "prefix"
        self.env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=str(self.prefix), WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.xvfb = None

    def start(self):
        if not self.env.get("DISPLAY"):
            for d in range(130, 170):
                if not os.path.exists(f"/tmp/.X11-unix/X{d}") and not os.path.exists(f"/tmp/.X{d}-lock"):
                    break
            self.xvfb = subprocess.Popen(["Xvfb", f":{d}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.env["DISPLAY"] = f":{d}"
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{d}"):
                    break
                time.sleep(0.1)
        if not (self.prefix / "system.reg").is_file():
            self.prefix.mkdir(parents=True, exist_ok=True)
            self.run(["wineboot", "-i"], timeout=180)
            self.run(["winecfg", "-v", "win10"], timeout=120)
        self.restart()
        # Chinese text in the window: the launcher's face falls back to WenQuanYi Zen Hei.
        self.run(["reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes",
                  "/v", "Microsoft YaHei UI", "/t", "REG_SZ", "/d", "WenQuanYi Zen Hei", "/f"], timeout=60)
        self.restart()

    def restart(self):
        """Ends every Windows process of the prefix and starts a fresh persistent server."""
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True)
        # Wine's background services start with the first program: start them
        # with no pipes attached, so they never hold a test's pipes open.
        self.run(["cmd.exe", "/c", "exit", "0"], timeout=120)

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()

    def run(self, args, timeout=60, check=False):
        try:
            p = subprocess.run([WINE] + args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            subprocess.run([WINESERVER, "-k"], env=self.env)
            raise
        if check:
            assert p.returncode == 0, args
        return p

    def popen(self, args):
        return subprocess.Popen([WINE] + args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)

    def probe(self, *args, timeout=60, ok=True):
        p = self.run([str(PROBE)] + [str(a) for a in args], timeout=timeout)
        lines = p.stdout.decode("utf-8").strip().splitlines()
        assert lines, f"launcher_probe {args}: no output"
        out = json.loads(lines[-1])
        if ok:
            assert p.returncode == 0 and "error" not in out, (args, out)
        return out

    @property
    def drive_c(self):
        return self.prefix / "drive_c"

    @property
    def local_app_data(self):
        users = [u for u in (self.drive_c / "users").iterdir() if u.name.lower() != "public"]
        assert len(users) == 1, users
        return users[0] / "AppData" / "Local"

    def windows_path(self, path):
        return "C:\\" + str(pathlib.Path(path).relative_to(self.drive_c)).replace("/", "\\")


@pytest.fixture(scope="session")
def wine():
    w = Wine()
    w.start()
    yield w
    w.stop()


@pytest.fixture(scope="session")
def server():
    s = DevServer("--tls", "--state-dir", CERTS, "--cert-host", "127.0.0.1", "--port", PORT)
    yield s
    s.stop()


class Install:
    """The launcher's install tree in the prefix and a download folder with the launcher."""

    def __init__(self, wine):
        self.wine = wine
        self.root = wine.local_app_data / "Vantral"
        self.app_exe = self.root / "app" / "Vantral.exe"
        self.download = wine.drive_c / "Downloads" / "Vantral.exe"

    def log(self):
        p = self.root / "launcher.log"
        return p.read_text(encoding="utf-8") if p.exists() else ""

    def start_download(self, *args, timeout=120):
        """Runs the download copy to its end; returns its exit status."""
        return self.wine.run([self.wine.windows_path(self.download)] + list(args), timeout=timeout).returncode


@pytest.fixture
def install(wine):
    """No launcher running, no install tree, no Run value, a fresh download copy."""
    wine.restart()
    inst = Install(wine)
    shutil.rmtree(inst.root, ignore_errors=True)
    wine.run(["reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v", "Vantral", "/f"])
    inst.download.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(EXE, inst.download)
    yield inst
    wine.restart()


def wait_for(what, fn, timeout=60, interval=0.3):
    """fn() until it returns something true; its last value in the failure."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"{what}: not within {timeout} s (last: {last!r})")


def child(win, ident=None, index=None):
    if index is not None:
        return win["children"][index]
    return next(c for c in win["children"] if c["id"] == ident)


def labels(win):
    return child(win, index=2)["text"], child(win, index=3)["text"]


def half_up(units, scale):
    return int(units * scale + 0.5)


def same_path(a, b):
    return a.replace("/", "\\").lower() == b.replace("/", "\\").lower()


def save_png(bmp_path, png_path):
    """A 32-bit bottom-up .bmp (as launcher_probe writes it) as PNG."""
    data = bmp_path.read_bytes()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    rows = []
    for y in range(height - 1, -1, -1):
        row = data[offset + y * width * 4: offset + (y + 1) * width * 4]
        rgb = bytearray()
        for x in range(width):
            b, g, r = row[4 * x: 4 * x + 3]
            rgb += bytes((r, g, b))
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png_path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                         + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def shown_window(wine):
    """The launcher window once it has been shown (it exists a moment before)."""
    wine.probe("window", "--timeout-ms", "30000")
    return wait_for("window shown", lambda: (lambda w: w if w["visible"] else None)(wine.probe("window")))


def core_processes(wine):
    return [p for p in wine.probe("processes")["processes"] if p["name"].lower().startswith("core-amd64-")]


def test_install_single_instance_layout_and_login_choice(wine, install):
    exe = EXE.read_bytes()
    # From the download folder, with "--background": installs, starts the installed copy, ends.
    assert install.start_download("--background") == 0
    win = shown_window(wine)
    assert same_path(win["image"], wine.windows_path(install.app_exe)), win["image"]
    assert win["iconic"], "the installed copy got --background and starts minimised"
    assert install.app_exe.read_bytes() == exe
    record = (install.root / "installed.version").read_text()
    assert record == f"{VERSION}\n{hashlib.sha256(exe).hexdigest()}\n"
    log = install.log()
    assert "安装：已替换=true" in log and "已安装到 " in log and "启动：核心 " in log, log
    cores = sorted(p.name for p in (install.root / "core").iterdir())
    assert len(cores) == 2 and re.fullmatch(r"ca-[0-9a-f]{8}\.pem", cores[0]) and \
        re.fullmatch(r"core-amd64-[0-9a-f]{8}\.exe", cores[1]), cores
    assert (install.root / "ui.manifest").stat().st_size == 372
    # Start at login is on by default: the Run value starts the installed copy in the background.
    run = wine.probe("run-value")
    assert run == {"exists": True, "data": f"\"{wine.windows_path(install.app_exe)}\" --background"}, run

    # A second start signals the first window, which comes back from minimised; no second launcher or client.
    assert install.start_download() == 0
    win = wait_for("window restored", lambda: (lambda w: w if not w["iconic"] else None)(wine.probe("window")))
    names = [p["name"].lower() for p in wine.probe("processes")["processes"]]
    assert names.count("vantral.exe") == 1, names
    wait_for("one client", lambda: len(core_processes(wine)) == 1)

    # Texts and positions at the system DPI.
    scale = win["dpi"] / 96
    assert win["title"] == "Vantral"
    assert (win["client"]["w"], win["client"]["h"]) == (half_up(520, scale), half_up(410, scale))
    WS_THICKFRAME, WS_MAXIMIZEBOX, WS_MINIMIZEBOX = 0x40000, 0x10000, 0x20000
    assert win["style"] & WS_MINIMIZEBOX and not win["style"] & (WS_THICKFRAME | WS_MAXIMIZEBOX)
    assert len(win["children"]) == len(LAYOUT)
    for c, (cls, ident, text, x, y, w, h) in zip(win["children"], LAYOUT):
        assert c["class"].lower() == cls.lower() and c["id"] == ident, c
        if text is not None:
            assert c["text"] == text, c
        assert c["rect"] == {"x": half_up(x, scale), "y": half_up(y, scale), "w": half_up(w, scale),
                             "h": half_up(h, scale)}, c
    assert child(win, STOP)["enabled"] and child(win, LOGIN)["enabled"] and child(win, LOGIN)["checked"]

    # The checkbox removes and sets the Run value, and the choice follows it.
    wine.probe("click", LOGIN)
    wait_for("Run value removed", lambda: not wine.probe("run-value")["exists"])
    wait_for("choice off", lambda: (install.root / "login-at-startup.choice").read_text() == "off\n")
    assert not child(wine.probe("window"), LOGIN)["checked"]
    wine.probe("click", LOGIN)
    wait_for("Run value set", lambda: wine.probe("run-value")["exists"])
    wait_for("choice on", lambda: (install.root / "login-at-startup.choice").read_text() == "on\n")
    assert wine.probe("run-value")["data"].endswith("\\Vantral\\app\\Vantral.exe\" --background")

    # Closing the window minimises it; the client keeps running.
    wine.probe("close")
    wait_for("minimised", lambda: wine.probe("window")["iconic"])
    assert len(core_processes(wine)) == 1


def test_supervisor_runs_the_client_against_the_server(wine, install, server):
    known = {d["assistCode"] for d in server.devices()}
    assert install.start_download() == 0
    dev = server.wait_device(timeout=90, predicate=lambda d: d["assistCode"] not in known)
    code = dev["assistCode"]
    assert CODE.match(code)
    win = wait_for("code shown", lambda: (lambda w: w if labels(w) == (code, ONLINE) else None)(wine.probe("window")))
    assert child(win, COPY)["enabled"] and not child(win, RECONNECT)["enabled"]
    OUT.mkdir(parents=True, exist_ok=True)
    shot = wine.drive_c / "launcher-window.bmp"
    if wine.probe("screenshot", wine.windows_path(shot), ok=False).get("width"):
        save_png(shot, OUT / "launcher-window.png")

    # "复制协助码" puts the code on the clipboard.
    wine.probe("click", COPY)
    wait_for("copied", lambda: labels(wine.probe("window"))[1] == "协助码已复制到剪贴板。")
    assert wine.probe("clipboard") == {"present": True, "text": code}

    # A client killed from outside: the restart is announced and "重新连接" is enabled, which starts one at once.
    assert wine.probe("kill", "core-amd64-")["killed"] == 1
    win = wait_for("restart announced", lambda: (lambda w: w if child(w, RECONNECT)["enabled"] else None)(
        wine.probe("window")))
    assert labels(win) == ("未连接", "客户端意外退出（代码 1），5 秒后自动重新启动…协助码会变化。"), labels(win)
    assert not child(win, COPY)["enabled"]
    wine.probe("click", RECONNECT)
    dev = server.wait_device(timeout=90, predicate=lambda d: d["assistCode"] not in known | {code})
    code = dev["assistCode"]
    wait_for("new code shown", lambda: labels(wine.probe("window")) == (code, ONLINE))
    assert len(core_processes(wine)) == 1

    # The client starts a task (a long ping through cmd.exe); "停止并退出" ends it all.
    op = Operator(server, code)
    try:
        command = "ping -n 120 127.0.0.1 >nul"
        task_id = f"task-launcher-{time.time_ns()}"  # the client's task journal outlives a run in the prefix
        op.send({"type": "task_start", "taskId": task_id, "command": command, "timeoutMs": 120000,
                 "deviceId": dev["deviceId"], "payloadHash": hashlib.sha256(command.encode()).hexdigest()})
        reply = op.wait_event(lambda e: e.get("event") == "client_message"
                              and (e.get("message") or {}).get("taskId") == task_id, timeout=120)
        assert reply["message"]["type"] == "task_started", reply
        children = wait_for("ping running", lambda: [p for p in wine.probe("processes")["processes"]
                                                     if p["name"].lower() == "ping.exe"])
        wine.probe("click", STOP)
        wine.probe("gone", "--timeout-ms", "30000")
        wait_for("client gone from the server", lambda: code not in {d["assistCode"] for d in server.devices()})
    finally:
        op.close()
    left = wait_for("everything ended", lambda: (lambda names: names if not any(
        n in ("vantral.exe", "ping.exe") or n.startswith("core-amd64-") for n in names) else None)(
        [p["name"].lower() for p in wine.probe("processes")["processes"]]), timeout=30)
    assert children and "vantral.exe" not in left
    assert install.log().rstrip("\n").endswith("] 已退出"), install.log()


def test_the_window_answers_while_a_start_retries_a_held_file(wine, install, server):
    """Starts run beside the window: while the client file is held by another program (the start retries it for
    about 5 seconds, then fails), the window answers its messages."""
    assert install.start_download() == 0
    shown_window(wine)
    wait_for("client running", lambda: len(core_processes(wine)) == 1)
    core = next((install.root / "core").glob("core-amd64-*.exe"))
    # Takes the client file as soon as the ended client lets go of it, and holds it with other bytes.
    holder = wine.popen([str(PROBE), "hold", wine.windows_path(core), "15000", "--timeout-ms", "60000"])
    try:
        assert wine.probe("kill", "core-amd64-")["killed"] == 1
        assert json.loads(holder.stdout.readline()) == {"held": True}
        wait_for("restart announced", lambda: child(wine.probe("window"), RECONNECT)["enabled"])
        wine.probe("click", RECONNECT)  # a start from the window, at once
        answers = wine.probe("answers", 24, 250, 200)
        # A window busy with the start would answer none of the pings of those 5 seconds (about half).
        assert answers["answered"] >= answers["asked"] * 3 // 4, answers
        wait_for("the start failed", lambda: labels(wine.probe("window"))[1].startswith(
            "无法准备核心程序：无法写入核心程序："))
    finally:
        holder.wait(timeout=60)
    # Once the file is free, "重新连接" writes it again and the client runs.
    wine.probe("click", RECONNECT)
    wait_for("client running again", lambda: len(core_processes(wine)) == 1)
    assert core.read_bytes() != b"held by the launcher tests"


def test_copies_from_outside_the_tree_install_one_at_a_time(wine, install):
    """Copies started at once (a double double-click on a slow first run) take turns: while one installs, the
    next waits and writes nothing; then it finds the same bytes installed and only starts the installed copy."""
    holder = wine.popen([str(PROBE), "hold-mutex", r"Local\Vantral.Install.2", "15000"])
    try:
        assert json.loads(holder.stdout.readline()) == {"held": True}
        p = wine.popen([wine.windows_path(install.download)])
        time.sleep(3)
        assert p.poll() is None and not install.app_exe.exists(), "the copy did not wait for the one installing"
    finally:
        holder.wait(timeout=60)
    assert p.wait(timeout=120) == 0
    win = shown_window(wine)
    assert same_path(win["image"], wine.windows_path(install.app_exe))
    assert install.app_exe.read_bytes() == EXE.read_bytes()
    assert "安装：已替换=true" in install.log()


def test_a_newer_installed_copy_is_not_downgraded(wine, install):
    # An installed launcher of a later version (other bytes, its record matching them).
    newer = EXE.read_bytes() + b"\0a later build"
    install.app_exe.parent.mkdir(parents=True)
    install.app_exe.write_bytes(newer)
    (install.root / "installed.version").write_text(
        f"20270101-windows-gui-v9.0.0\n{hashlib.sha256(newer).hexdigest()}\n")
    assert install.start_download("--background") == 0
    win = shown_window(wine)
    assert same_path(win["image"], wine.windows_path(install.app_exe)) and win["iconic"]
    assert install.app_exe.read_bytes() == newer
    assert f"已安装的版本 20270101-windows-gui-v9.0.0 比这份（{VERSION}）新，不覆盖，直接打开已安装的版本" in install.log()
    assert "安装：已替换=false" in install.log()


def test_unverified_install_and_foreign_window_are_refused(wine, install):
    # An installed copy that differs and has no record: nothing changes, the user is told.
    install.app_exe.parent.mkdir(parents=True)
    install.app_exe.write_bytes(b"some other program")
    p = wine.popen([wine.windows_path(install.download)])
    box = wine.probe("dialog", "--timeout-ms", "30000")
    assert box["text"].startswith("已安装的程序无法核验版本（版本记录缺失、损坏，或与已安装的文件对不上）。"), box
    assert p.wait(timeout=60) == 1
    assert install.app_exe.read_bytes() == b"some other program"
    assert "错误：已安装的程序无法核验版本" in install.log()

    # Another program holding the instance mutex with a window of the launcher's class gets nothing.
    fake = wine.popen([str(PROBE), "fake-window", "8"])
    assert json.loads(fake.stdout.readline()) == {"ready": True}
    p = wine.popen([wine.windows_path(install.download)])
    box = wine.probe("dialog", "--timeout-ms", "30000")
    assert box["text"] == ("“Vantral”的单实例标识已被占用，但没有找到来自安装位置的程序窗口，已停止，未做任何操作。"
                           "\n\n如果刚刚启动过，请等几秒再试。"), box
    assert p.wait(timeout=60) == 0
    assert json.loads(fake.stdout.readline()) == {"showRequests": 0}
    fake.wait(timeout=30)
    assert re.search(r"窗口 Vantral\.Main\.2 属于 \".*launcher_probe\.exe\"（<nil>），不是安装位置的程序，未发送任何消息",
                     install.log()), install.log()
