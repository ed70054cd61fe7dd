"""The remote shell over the WebSocket relay, against the reference server."""
import base64
import os
import re
import subprocess
import time

import pytest

from harness import DevServer, Operator, RunningClient, b64
from test_connection import online, session_args


@pytest.fixture
def server():
    s = DevServer()
    yield s
    s.stop()


def relay_session(client, home, env, server, *extra):
    c = RunningClient(client, session_args(client, home, server.client_url, "--no-stdin", *extra), env, stdin=False)
    dev = online(server, c)
    op = Operator(server, dev["assistCode"])
    op.command("relay", reason="test")
    c.wait_out("正在协助中")
    return c, op


class Screen:
    """Collects the terminal output an operator receives."""

    def __init__(self, op):
        self.op = op
        self.text = ""
        self.seqs = []
        self.sizes = []

    def wait(self, pattern, timeout=30):
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while not rx.search(self.text):
            left = deadline - time.time()
            ev = self.op.wait_event(lambda e: e.get("event") in ("terminal_output", "client_message"), max(left, 0.1))
            if ev["event"] == "terminal_output":
                self.seqs.append(ev["seq"])
                data = base64.b64decode(ev["data"])
                self.sizes.append(len(data))
                self.text += data.decode("utf-8", "replace")
            elif ev["message"].get("type") == "client_session_ended":
                self.text += "\n<ended:%s>\n" % ev["message"].get("reason")
        return rx.search(self.text)


def running(pid):
    """True while the process runs (a zombie waiting for its parent does not count)."""
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wine_processes(name):
    """Linux processes that run the Windows program `name` under Wine."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().lower()
        except OSError:
            continue
        if name.encode() in cmd:
            found.append(int(pid))
    return found


def type_until(op, screen, line, pattern, tries=4, each=15):
    """Types a line and waits for its output; types it again when a slow
    first start of the shell let it go unanswered."""
    for attempt in range(tries):
        type_line(op, line)
        try:
            return screen.wait(pattern, timeout=each)
        except AssertionError:
            if attempt == tries - 1:
                raise


def shell_args(client):
    """Options that give the client a shell that works in this test setting."""
    if client.windows:
        shim = client.path(client.exe.parents[2] / "tests" / "conpty_shim.exe")
        return ["--shell", f"{shim} cmd.exe"]
    return []


def type_line(op, line, enter="\r"):
    op.command("terminalInput", data=b64((line + enter).encode()))


def test_linux_shell_over_the_relay(client, home, env, server):
    if client.windows:
        pytest.skip("the Windows pseudo console is covered by its own test")
    env["SHELL"] = "/bin/sh"
    c, op = relay_session(client, home, env, server)
    try:
        screen = Screen(op)
        op.send({"type": "operator_resize", "cols": 100, "rows": 30})  # before the shell: applied at start
        type_line(op, "echo marker-$((6*7))")
        screen.wait(r"marker-42")
        type_line(op, "stty size")
        screen.wait(r"30 100")
        op.send({"type": "operator_resize", "cols": 132, "rows": 43})
        type_line(op, "stty size")
        screen.wait(r"43 132")
        # A background child dies with the session.
        type_line(op, "sleep 300 & echo child=$!")
        child = int(screen.wait(r"child=(\d+)").group(1))
        assert running(child)
        type_line(op, "exit")
        screen.wait(r"<ended:shell 已关闭>")
        deadline = time.time() + 10
        while running(child) and time.time() < deadline:
            time.sleep(0.1)
        assert not running(child)
        assert screen.seqs == list(range(1, len(screen.seqs) + 1))  # numbered from 1, none lost
        # Exactly one end notice, and no new shell in the same session.
        type_line(op, "echo again")
        time.sleep(1)
        assert screen.text.count("<ended:") == 1
        assert "again" not in screen.text.split("<ended:")[1]
    finally:
        op.close()
        c.stop()


def test_linux_output_arrives_whole_and_before_the_end_notice(client, home, env, server):
    if client.windows:
        pytest.skip("Linux shells only")
    env["SHELL"] = "/bin/sh"
    c, op = relay_session(client, home, env, server)
    try:
        screen = Screen(op)
        # Markers are computed by the shell, so that the echo of the typed line never matches.
        type_until(op, screen, "echo ready-$((2+3))", r"ready-5")
        type_line(op, "head -c 2000000 /dev/zero | tr '\\0' x; echo; echo bye-$((1+1)); exit")
        screen.wait(r"<ended:shell 已关闭>", timeout=60)
        before, after = screen.text.split("<ended:", 1)
        assert re.search(r"bye-2", before)  # the last output comes before the end notice
        assert "x" * 1000 not in after
        assert before.count("x") >= 2000000
        assert max(screen.sizes) <= 8192  # one read block per frame
        assert screen.seqs == list(range(1, len(screen.seqs) + 1))
    finally:
        op.close()
        c.stop()


@pytest.mark.parametrize("how", ["server_disconnected", "server_connected", "keyboard_d", "connection_lost"])
def test_session_end_closes_the_shell_and_its_children(client, home, env, server, how):
    if client.windows:
        pytest.skip("the Windows pseudo console is covered by its own test")
    env["SHELL"] = "/bin/bash" if os.path.exists("/bin/bash") else "/bin/sh"
    args = [a for a in session_args(client, home, server.client_url) if a != "--no-stdin"]
    c = RunningClient(client, args, env)
    dev = online(server, c)
    op = Operator(server, dev["assistCode"])
    try:
        op.command("relay", reason="test")
        c.wait_out("正在协助中")
        screen = Screen(op)
        type_line(op, "sleep 301 & echo child=$!; echo shell=$$")
        child = int(screen.wait(r"child=(\d+)").group(1))
        shell = int(screen.wait(r"shell=(\d+)").group(1))
        assert running(child) and running(shell)
        if how == "server_disconnected":
            op.command("end", reason="done")
            c.wait_out("会话结束：done")
        elif how == "server_connected":
            op.send({"type": "server_connected", "sessionId": "another", "iceServers": []})
        elif how == "keyboard_d":
            c.type("d")
        else:
            op.command("dropClient")
        deadline = time.time() + 15
        while (running(child) or running(shell)) and time.time() < deadline:
            time.sleep(0.1)
        assert not running(child) and not running(shell)
    finally:
        op.close()
        c.stop()


def test_a_shell_that_cannot_start_keeps_the_input(client, home, env, server):
    if client.windows:
        pytest.skip("Linux shells only")
    c, op = relay_session(client, home, env, server, "--shell", "/nonexistent/shell")
    try:
        type_line(op, "echo x")
        c.wait_out(r'启动 shell 失败：start shell "/nonexistent/shell": no such file or directory\n')
        type_line(op, "echo y")
        c.wait_out(r"(启动 shell 失败：.*\n){2}")
        assert c.proc.poll() is None
    finally:
        op.close()
        c.stop()


def test_windows_shell_over_the_relay(client, home, env, server):
    if not client.windows:
        pytest.skip("the ConPTY session runs in the Windows build")
    c, op = relay_session(client, home, env, server, *shell_args(client))
    try:
        screen = Screen(op)
        type_until(op, screen, "echo marker-%COMPUTERNAME:~0,0%42", r"marker-42")
        # A child that would outlive the shell is killed with the job.
        type_line(op, "start /b ping -n 600 127.0.0.1 >nul")
        type_line(op, "echo started")
        screen.wait(r"started\r?\n", timeout=30)
        deadline = time.time() + 20
        while not wine_processes("ping.exe") and time.time() < deadline:
            time.sleep(0.2)
        assert wine_processes("ping.exe")  # Windows processes show as Linux processes under Wine
        type_line(op, "exit")
        screen.wait(r"<ended:shell 已关闭>", timeout=30)
        deadline = time.time() + 20
        while wine_processes("ping.exe") and time.time() < deadline:
            time.sleep(0.2)
        assert not wine_processes("ping.exe")
        assert screen.text.count("<ended:") == 1
        assert screen.seqs == list(range(1, len(screen.seqs) + 1))
    finally:
        op.close()
        c.stop()
