"""The client's live connection against the reference server."""
import json
import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import base_args
from harness import DevServer, Operator, RunningClient, b64

ONLINE_BLOCK = ("\nVantral已上线\n\n协助码：{code}\n电脑名：{host}\n用户：{user}\n系统：{os}\n\n"
                "请发送给技术人员：协助码 {code}，电脑名 {host}\n")


@pytest.fixture
def server():
    s = DevServer()
    yield s
    s.stop()


def session_args(client, home, url, *extra):
    args = [a for a in base_args(client, home) if a not in ("--no-stdin",)]
    i = args.index("--server")
    del args[i:i + 2]
    return args + ["--server", url, "--quiet", *extra]


def start(client, home, env, url, *extra, stdin=True):
    return RunningClient(client, session_args(client, home, url, *extra), env, stdin=stdin)


def online(server, c):
    """Waits for the online block; returns the device record."""
    m = c.wait_out(r"协助码：([0-9A-Z]{4}-[0-9A-Z]{4})\n")
    code = m.group(1)
    return server.wait_device(predicate=lambda d: d["assistCode"] == code)


def test_registration_and_online_block(client, home, env, server):
    c = start(client, home, env, server.client_url)
    try:
        dev = online(server, c)
        reg = server.frames(dev["assistCode"])[0]["message"]
        version = client.run(["--version"], env=env).stdout.decode().split()
        device_id = (home / "id" / "device-id").read_text().strip()
        assert reg["type"] == "client_register"
        assert reg["deviceId"] == device_id
        assert reg["clientVersion"] == version[0]
        assert "source=" + reg["clientSource"] == version[1]
        assert re.fullmatch(r"run-[0-9a-f]{32}", reg["clientRunId"])
        assert "reconnectReason" not in reg
        assert reg["os"] == ("windows" if client.windows else "linux")
        assert reg["capabilities"] == ["task-v1", "screen-v1", "input-v1", "mux-v1", "ui-cancel-v1"]
        assert reg["hostname"] and reg["username"]
        out = c.stdout()
        assert out.startswith("已连接Vantral服务器，正在登记本机身份。\n在线时输入 q 回车退出；协助中输入 d 回车断开。\n")
        assert ONLINE_BLOCK.format(code=dev["assistCode"], host=dev["hostname"], user=dev["username"],
                                   os=dev["os"]) in out
    finally:
        c.stop()


def test_probes_are_answered_and_reported(client, home, env, server):
    c = start(client, home, env, server.client_url)
    try:
        dev = online(server, c)
        deadline = time.time() + 20
        while time.time() < deadline:
            frames = [f["message"] for f in server.frames(dev["assistCode"])]
            pings = [m for m in frames if m["type"] == "metric_ping"]
            reports = [m for m in frames if m["type"] == "metric_report"]
            if len(pings) >= 2 and reports:
                break
            time.sleep(0.2)
        assert len(pings) >= 2 and reports
        assert all(m["role"] == "client" and m["id"].isdigit() and m["sentAt"] >= int(m["id"]) for m in pings)
        assert reports[0]["role"] == "client" and reports[0]["mode"] == "online"
        assert set(reports[0]) <= {"type", "role", "mode", "serverRttMs", "losses", "reconnects"}
    finally:
        c.stop()


def test_metrics_lines_unless_quiet(client, home, env, server):
    args = [a for a in session_args(client, home, server.client_url) if a != "--quiet"]
    c = RunningClient(client, args, env)
    try:
        online(server, c)
        c.wait_out(r"\[指标\] 模式=online 客户-服务器=\d+ms 操作员-服务器=0ms 丢包/重连=0/0\n", timeout=15)
    finally:
        c.stop()


def test_dispatcher_texts_and_replies(client, home, env, server):
    # A task data directory that cannot be made: the connection runs without tasks.
    (home / "blocked").write_text("a file where the journal directory would go")
    c = start(client, home, env, server.client_url, "--no-stdin", "--task-data-dir",
              client.path(home / "blocked" / "tasks"), stdin=False)
    try:
        dev = online(server, c)
        c.wait_err("结构化任务账本不可用，本次连接只提供终端和屏幕协助：")
        op = Operator(server, dev["assistCode"])
        try:
            c.wait_out("\n操作员已接入，本机正在建立 WebRTC DataChannel。\n")
            op.command("sendRaw", text="{not json")
            c.wait_out("\n收到无法解析的服务器消息：{not json\n")
            op.command("sendRaw", text='{"type":"operator_resize","rows":70000}')
            c.wait_out('\n收到无法解析的服务器消息：{"type":"operator_resize","rows":70000}\n')
            op.send({"type": "server_error", "reason": "设备标识已在线"})
            c.wait_out("\n服务器提示：设备标识已在线\n")
            op.send({"type": "task_start", "taskId": "task-1", "command": "echo", "payloadHash": "0" * 64,
                     "timeoutMs": 1000, "deviceId": dev["deviceId"]})
            rejected = op.wait_message("task_rejected")
            assert rejected == {"type": "task_rejected", "taskId": "task-1", "status": "failed",
                                "error": "task manager unavailable"}
            # The session's screen manager takes the request; before WebRTC or
            # the relay there is no path for the image's chunks.
            op.send({"type": "ui_request", "requestId": "r1", "action": "capture"})
            accepted = op.wait_message("ui_accepted")
            assert op.device_id and op.device_id != dev["deviceId"]  # the server's own naming
            assert accepted == {"type": "ui_accepted", "requestId": "r1", "deviceId": op.device_id, "status": "running"}
            ui_error = op.wait_message("ui_error")
            assert (ui_error["requestId"], ui_error["status"]) == ("r1", "failed")
            assert ui_error["error"] == "screen transport is not ready" or ui_error["error"].startswith("desktop:")
            op.send({"type": "SERVER_ERROR", "reason": "ignored"})  # types are compared exactly
            # An offer without a data channel fails: the client asks for the relay
            # and the server orders it.
            op.send({"type": "rtc_offer", "sdp": "v=0", "sdpType": "offer"})
            failed = op.wait_message("rtc_failed")
            reason = "peer connection: sdp: the offer has no data channel (application) m-line"
            assert failed["sessionId"] and failed["reason"] == reason
            c.wait_out(re.escape(f"\nWebRTC 初始化失败，要求 WebSocket 兜底：{reason}\n"))
            c.wait_out(re.escape(f"\nWebRTC 未建立，启用 WebSocket 兜底：WebRTC failed: {reason}\n"
                                 "正在协助中。关闭此程序窗口即可停止。\n"))
            # In relay mode further offers are ignored.
            op.send({"type": "rtc_offer", "sdp": "v=0", "sdpType": "offer"})
            op.command("end", reason="技术人员已断开")
            c.wait_out("\n会话结束：技术人员已断开\n客户端仍在线等待下一次协助。关闭此程序窗口即可停止。\n")
            assert "ignored" not in c.stdout()
            assert c.stdout().count("WebRTC 初始化失败") == 1
            assert c.proc.poll() is None  # the connection survived all of it
        finally:
            op.close()
    finally:
        c.stop()


def test_keyboard_q_stops_and_d_ends_the_session(client, home, env, server):
    c = start(client, home, env, server.client_url, "--reconnect", "--reconnect-delay", "100ms")
    try:
        dev = online(server, c)
        op = Operator(server, dev["assistCode"])
        try:
            c.wait_out("本机正在建立 WebRTC DataChannel")
            op.command("relay", reason="test")
            c.wait_out("正在协助中。输入 d 回车可一键断开。\n")
            c.type(" D ")
            op.wait_message("client_disconnect")
        finally:
            op.close()
        # The session ended with a connection error: the client comes back.
        second = server.wait_device(predicate=lambda d: d["assistCode"] != dev["assistCode"])
        assert second["reconnectReason"] == "connection_error"
        c.wait_err(r"client stopped: server connection closed: .*; reconnecting in \d+ms\n")
        # Online, "d" is ignored. (Typed here, where no operator joins after it: a line typed
        # online is read a little later, on a loaded machine after a join.) Had it ended
        # anything, it would have closed this connection too, and "Q" would stop a third one.
        c.type("d")
        c.type("quit")  # ignored
        c.type("Q")
        assert c.wait_exit() == 0
        assert len(re.findall("client stopped: server connection closed", c.stderr())) == 1, c.stderr()
        last = server.frames(second["assistCode"]) if any(
            d["assistCode"] == second["assistCode"] for d in server.devices()) else []
        assert not last or last[-1]["message"]["type"] == "client_disconnect"
    finally:
        c.stop()


def test_end_of_input_leaves_the_client_running(client, home, env, server):
    c = start(client, home, env, server.client_url)
    try:
        online(server, c)
        c.proc.stdin.close()
        time.sleep(1)
        assert c.proc.poll() is None
    finally:
        c.stop()


def test_binary_frames_before_the_relay_are_ignored(client, home, env, server):
    from test_terminal import Screen, shell_args, type_until

    env["SHELL"] = "/bin/sh"
    c = start(client, home, env, server.client_url, "--no-stdin", *shell_args(client), stdin=False)
    try:
        dev = online(server, c)
        op = Operator(server, dev["assistCode"])
        try:
            # The shell computes the marker, so the echo of the typed line never matches it.
            calc = "%COMPUTERNAME:~0,0%42" if client.windows else "$((6*7))"
            op.command("terminalInput", data=b64(f"echo early-{calc}\r".encode()))
            op.command("sendBinary", data=b64(b"\x00garbage"))
            time.sleep(1)
            op.command("relay", reason="test")
            c.wait_out("正在协助中")
            op.command("sendBinary", data=b64(b"\x00garbage"))  # dropped without a word
            screen = Screen(op)
            type_until(op, screen, f"echo late-{calc}", r"late-42")
            assert "early" not in screen.text  # the input before the relay never reached a shell
            assert c.proc.poll() is None
        finally:
            op.close()
    finally:
        c.stop()


@pytest.mark.parametrize("how,reason", [("closeClient", "server_closed"), ("dropClient", "connection_error")])
def test_reconnect_reasons(client, home, env, server, how, reason):
    c = start(client, home, env, server.client_url, "--no-stdin", "--reconnect", "--reconnect-delay", "100ms",
              stdin=False)
    try:
        dev = online(server, c)
        op = Operator(server, dev["assistCode"])
        op.command(how, **({"code": 4000, "reason": "bye"} if how == "closeClient" else {}))
        op.close()
        second = server.wait_device(predicate=lambda d: d["assistCode"] != dev["assistCode"])
        assert second["reconnectReason"] == reason
        assert second["clientRunId"] == dev["clientRunId"] and second["deviceId"] == dev["deviceId"]
        if how == "closeClient":
            c.wait_err(r"client stopped: server connection closed: websocket: close 4000: bye; reconnecting in ")
    finally:
        c.stop()


def test_server_restart_keeps_reason_across_refused_dials(client, home, env):
    first = DevServer()
    port = first.client_url.rsplit(":", 1)[1].split("/")[0]
    c = start(client, home, env, first.client_url, "--no-stdin", "--reconnect", "--reconnect-delay", "200ms",
              "--max-reconnect-delay", "400ms", stdin=False)
    second = None
    try:
        online(first, c)
        first.stop()
        c.wait_err(r"client stopped: connect server: .*reconnecting in", timeout=30)
        second = DevServer("--port", port)
        dev = second.wait_device(timeout=30)
        # The refused dials in between did not replace the reason of the real disconnect.
        assert dev["reconnectReason"] in ("connection_error", "server_closed")
    finally:
        c.stop()
        first.stop()
        if second:
            second.stop()


@pytest.mark.skipif(os.environ.get("VANTRAL_SLOW_TESTS") == "0", reason="slow tests disabled")
@pytest.mark.cost(linux=45)
def test_read_watchdog_gives_read_timeout(client, home, env):
    if client.windows:
        pytest.skip("one real 45-second wait is enough; it runs on the Linux build")
    s = DevServer("--no-pong")
    try:
        c = start(client, home, env, s.client_url, "--no-stdin", "--reconnect", "--reconnect-delay", "100ms",
                  stdin=False)
        try:
            dev = online(s, c)
            c.wait_err(r"client stopped: server connection closed: read tcp .*: i/o timeout; reconnecting in",
                       timeout=60)
            second = s.wait_device(predicate=lambda d: d["assistCode"] != dev["assistCode"])
            assert second["reconnectReason"] == "read_timeout"
        finally:
            c.stop()
    finally:
        s.stop()


def test_tls(client, home, env, tmp_path):
    s = DevServer("--tls", "--cert-host", "localhost", "--cert-host", "127.0.0.1", state_dir=tmp_path / "state")
    try:
        # The development CA alone, and behind the system's whole root bundle
        # (the launcher hands the client such a bundle).
        bundle = tmp_path / "bundle.pem"
        bundle.write_bytes(pathlib.Path("/etc/ssl/certs/ca-certificates.crt").read_bytes()
                           + pathlib.Path(s.ca_file).read_bytes())
        for ca in (client.path(s.ca_file), client.path(bundle)):
            good = start(client, home, env, s.client_url, "--no-stdin", "--ca-file", ca, stdin=False)
            try:
                online(s, good)
            finally:
                good.stop()
        cases = [
            ([], "client stopped: connect server: tls: failed to verify certificate for \"localhost\": "),
            (["--ca-file", client.path(home / "nothing.pem")], "client stopped: connect server: load CA file: read CA file: "),
        ]
        (home / "nothing.pem").write_text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        cases[1] = (cases[1][0], "client stopped: connect server: load CA file: CA file contains no certificates")
        for extra, text in cases:
            r = client.run(session_args(client, home, s.client_url, "--no-stdin", *extra), env=env)
            assert r.returncode == 1
            assert text in r.stderr.decode(), r.stderr.decode()
    finally:
        s.stop()
    wrong = DevServer("--tls", "--cert-host", "other.test", state_dir=tmp_path / "wrong")
    try:
        url = wrong.client_url.replace("other.test", "localhost")
        r = client.run(session_args(client, home, url, "--no-stdin", "--ca-file", client.path(wrong.ca_file)), env=env)
        assert r.returncode == 1
        assert 'tls: failed to verify certificate for "localhost"' in r.stderr.decode()
    finally:
        wrong.stop()


def test_device_key_goes_only_over_verified_tls(client, home, env, tmp_path):
    key = "ab" * 32
    (home / "key").write_text(key + "\n")
    s = DevServer("--tls", "--device-key", key, state_dir=tmp_path / "state")
    try:
        args = ["--no-stdin", "--ca-file", client.path(s.ca_file)]
        c = start(client, home, env, s.client_url, *args, "--device-key-file", client.path(home / "key"), stdin=False)
        try:
            dev = online(s, c)
            assert dev["deviceKey"] == key
        finally:
            c.stop()
        r = client.run(session_args(client, home, s.client_url, *args), env=env)
        assert "client stopped: connect server: websocket: bad handshake" in r.stderr.decode()
        r = client.run(session_args(client, home, s.client_url, "--no-stdin", "--device-key-file",
                                    client.path(home / "key")), env=env)
        assert "tls: failed to verify certificate" in r.stderr.decode()  # untrusted: the key was never sent
    finally:
        s.stop()


def test_a_stalled_console_never_blocks_the_client(client, home, env, server):
    # Standard output goes to a pipe that nobody reads: once it is full, the
    # client drops output instead of waiting, and keeps serving the server.
    proc = client.popen(session_args(client, home, server.client_url, "--no-stdin"), env=env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        dev = server.wait_device()
        op = Operator(server, dev["assistCode"])
        try:
            reason = "x" * 1024
            for _ in range(400):  # about 400 KiB of console text
                op.send({"type": "server_error", "reason": reason})
            op.send({"type": "task_start", "taskId": "after-flood"})
            assert op.wait_message("task_rejected", timeout=30)["taskId"] == "after-flood"
            assert proc.poll() is None
        finally:
            op.close()
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.skipif(os.environ.get("VANTRAL_SLOW_TESTS") == "0", reason="slow tests disabled")
@pytest.mark.cost(linux=47)
def test_a_paused_process_reconnects_as_sleep_detected(client, home, env, server):
    if client.windows:
        pytest.skip("pausing is done with Linux signals")
    import signal

    c = start(client, home, env, server.client_url, "--no-stdin", "--reconnect", "--reconnect-delay", "100ms",
              stdin=False)
    try:
        dev = online(server, c)
        c.proc.send_signal(signal.SIGSTOP)
        time.sleep(47)
        c.proc.send_signal(signal.SIGCONT)
        second = server.wait_device(predicate=lambda d: d["assistCode"] != dev["assistCode"])
        assert second["reconnectReason"] == "sleep_detected"
        c.wait_err(r"client stopped: system sleep or clock jump detected: .*; reconnecting in \d+ms\n")
    finally:
        c.stop()
