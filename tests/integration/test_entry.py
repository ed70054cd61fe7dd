"""Start-up of the client program: options, files, single instance."""
import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import base_args

VERSION_LINE = re.compile(rb"^20261015-operations-v1 source=[0-9a-f]{64}\n$")
# With nothing listening on the server port, a single session ends at the dial.
NOT_CONNECTING = "client stopped: connect server: dial tcp 127.0.0.1:9: connect: "
ALREADY_RUNNING = "Vantral已在运行，本次重复启动已退出。"


def agent_args(client, home):
    """An agent-mode run that still makes a single, quickly failing session."""
    return base_args(client, home)[:2] + ["--allow-sleep", "--server", "ws://127.0.0.1:9/ws/client", "--reconnect=false"]


def text(b):
    return b.decode("utf-8", "replace")


def files_under(d):
    return sorted(str(p.relative_to(d)) for p in pathlib.Path(d).rglob("*"))


def wine_profile_dirs(client):
    """The per-user folders of the Wine profile (AppData and Local AppData)."""
    users = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c/users"
    user = next(p for p in users.iterdir() if p.name != "Public")
    return user / "AppData/Roaming", user / "AppData/Local"


def test_version_alone_prints_one_line_and_touches_nothing(client, home, env):
    if client.windows:
        for d in wine_profile_dirs(client):
            (d / "Vantral" / "device-id").unlink(missing_ok=True)
    r = client.run(["--version"], env=env)
    assert r.returncode == 0
    assert VERSION_LINE.match(r.stdout), r.stdout
    assert r.stderr == b""
    assert files_under(home) == []
    if client.windows:
        roaming, _ = wine_profile_dirs(client)
        assert not (roaming / "Vantral" / "device-id").exists()


# Compares every build, so it runs with the Windows build's tests (after both builds).
@pytest.mark.windows_build
def test_both_builds_carry_the_same_source_digest(client, env):
    from conftest import _builds
    lines = {b.name: b.run(["--version"], env=env).stdout for b in _builds() if b.exe.exists()}
    assert len(set(lines.values())) == 1, lines


@pytest.mark.parametrize("args,complaint", [
    (["--version", "-quiet"], "flag provided but not defined: -version"),
    (["-quiet", "--version"], "flag provided but not defined: -version"),
    (["-version"], "flag provided but not defined: -version"),
    (["-nope"], "flag provided but not defined: -nope"),
    (["-reconnect=maybe"], 'invalid boolean value "maybe" for -reconnect: parse error'),
    (["--reconnect-delay", "abc"], 'invalid value "abc" for flag -reconnect-delay: parse error'),
    (["-server"], "flag needs an argument: -server"),
])
def test_bad_options_complain_with_usage_and_status_2(client, home, env, args, complaint):
    r = client.run(args, env=env)
    assert r.returncode == 2
    err = text(r.stderr)
    assert err.splitlines()[0] == complaint
    assert "Usage of " in err and "  -max-reconnect-delay duration" in err
    assert r.stdout == b""
    assert files_under(home) == []


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_lists_options_and_exits_0(client, env, flag):
    r = client.run([flag], env=env)
    assert r.returncode == 0
    assert "  -single-instance" in text(r.stderr)
    assert "initial reconnect delay (default 1s)" in text(r.stderr)


def test_start_up_creates_the_device_id_and_stops_before_connecting(client, home, env):
    r = client.run(base_args(client, home), env=env)
    assert r.returncode == 1
    assert NOT_CONNECTING in text(r.stderr)
    assert r.stdout == b""
    dev = (home / "id" / "device-id").read_bytes()
    assert re.fullmatch(rb"dev_[0-9a-f]{32}\n", dev)
    # The id survives the next start.
    client.run(base_args(client, home), env=env)
    assert (home / "id" / "device-id").read_bytes() == dev


def test_invalid_device_id_is_fatal_and_left_alone(client, home, env):
    path = home / "id" / "device-id"
    path.parent.mkdir()
    path.write_bytes(b"DEV_0123456789abcdef0123456789abcdef\n")
    r = client.run(base_args(client, home), env=env)
    assert r.returncode == 1
    assert f"load device id: invalid device id in {client.path(path)}" in text(r.stderr)
    assert path.read_bytes() == b"DEV_0123456789abcdef0123456789abcdef\n"


KEY = "0123456789abcdefABCDEF" + "7" * 42


@pytest.mark.parametrize("make,error", [
    (lambda p: p.write_text(KEY + "\n"), None),
    (lambda p: p.write_text(KEY[:63]), "invalid device key"),
    (lambda p: p.write_text(KEY + "a"), "invalid device key"),
    (lambda p: p.write_text(KEY[:63] + "z"), "invalid device key"),
    (lambda p: p.mkdir(), "device key must be a private regular file"),
    (lambda p: None, "device key must be a private regular file"),
    ("symlink", "device key must be a private regular file"),
])
def test_device_key_file(client, home, env, make, error):
    key = home / "secret-key-file"
    if make == "symlink":
        if client.windows:
            pytest.skip("symbolic links are made by the Linux side only")
        target = home / "real-key"
        target.write_text(KEY)
        key.symlink_to(target)
    else:
        make(key)
    r = client.run(base_args(client, home) + ["--device-key-file", client.path(key)], env=env)
    err = text(r.stderr)
    assert r.returncode == 1
    if error is None:
        # The key was accepted; the plaintext server URL then refuses it.
        assert "client stopped: connect server: trusted device key requires TLS" in err
    else:
        assert error in err and "client stopped" not in err
        assert "secret-key-file" not in err


def test_log_file_is_rotated_at_start_and_receives_the_log(client, home, env):
    log = home / "logs" / "client.log"
    log.parent.mkdir()
    log.write_bytes(b"o" * 10485760)
    r = client.run(base_args(client, home) + ["--log-file", client.path(log)], env=env)
    assert r.returncode == 1
    assert (home / "logs" / "client.log.1").stat().st_size == 10485760
    content = log.read_text(encoding="utf-8")
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(NOT_CONNECTING) + ".*\n", content), content
    assert NOT_CONNECTING in text(r.stderr)


def test_log_file_failure_only_warns(client, home, env):
    blocker = home / "not-a-dir"
    blocker.write_text("x")
    r = client.run(base_args(client, home) + ["--log-file", client.path(blocker / "client.log")], env=env)
    err = text(r.stderr)
    assert "open log file: " in err
    assert NOT_CONNECTING in err


def test_agent_named_copy_logs_to_the_default_file(client, home, env):
    exe = client.copy_as(home, "MyAgent")
    if client.windows:
        log = wine_profile_dirs(client)[1] / "Vantral" / "客户端日志.txt"
        if log.exists():
            log.unlink()
    else:
        log = home / "state" / "Vantral" / "客户端日志.txt"
    r = client.run(agent_args(client, home), env=env, exe=exe)
    assert r.returncode == 1
    assert NOT_CONNECTING in log.read_text(encoding="utf-8")


def test_agent_mode_without_a_state_folder_opens_no_log(client, home, env):
    if client.windows:
        pytest.skip("Wine always supplies LOCALAPPDATA")
    exe = client.copy_as(home, "vantral-agent")
    env.update({"XDG_STATE_HOME": "", "HOME": ""})
    r = client.run(agent_args(client, home), env=env, exe=exe)
    assert r.returncode == 1
    assert NOT_CONNECTING in text(r.stderr)
    assert not any("客户端日志" in f for f in files_under(home))


def test_single_instance(client, home, env):
    holder = client.popen([], env=env, exe=client.hold, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == b"held"
        log = home / "shared.log"
        r = client.run(base_args(client, home) + ["--single-instance", "--log-file", client.path(log)], env=env)
        assert r.returncode == 0
        assert ALREADY_RUNNING in text(r.stderr)
        assert ALREADY_RUNNING in log.read_text(encoding="utf-8")
        # An agent-named copy has single-instance on by default.
        agent = client.copy_as(home, "Vantral-Agent")
        r = client.run(agent_args(client, home), env=env, exe=agent)
        assert r.returncode == 0 and ALREADY_RUNNING in text(r.stderr)
        # Without the option both run.
        r = client.run(base_args(client, home), env=env)
        assert r.returncode == 1 and NOT_CONNECTING in text(r.stderr)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    r = client.run(base_args(client, home) + ["--single-instance"], env=env)
    assert r.returncode == 1 and NOT_CONNECTING in text(r.stderr)


def test_failed_idle_sleep_request_only_warns(client, home, env):
    if client.windows:
        pytest.skip("the system bus is a Linux facility")
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + str(home / "no-bus")
    args = [a for a in base_args(client, home) if a != "--allow-sleep"]
    r = client.run(args, env=env)
    err = text(r.stderr)
    assert "无法阻止电脑自动休眠，休眠期间Vantral会断开：" in err
    assert NOT_CONNECTING in err
    r = client.run(base_args(client, home), env=env)
    assert "无法阻止电脑自动休眠" not in text(r.stderr)


def test_closed_standard_streams_are_not_taken_by_files(client, home, env):
    """Started with descriptors 0-2 closed, the client's files never become its
    standard streams: it registers, and the log file gets log lines, not the
    console's texts."""
    if client.windows:
        pytest.skip("descriptors 0-2 are a POSIX notion")
    from harness import DevServer
    server = DevServer()
    log = home / "client-log.txt"
    args = base_args(client, home)
    args[args.index("--server") + 1] = server.client_url
    cmd = " ".join(f"'{a}'" for a in [str(client.exe)] + args + ["--log-file", str(log)])
    proc = subprocess.Popen(["/bin/sh", "-c", "exec 0<&- 1>&- 2>&-; exec " + cmd], env=env)
    try:
        server.wait_device()
        time.sleep(1.5)  # the online block is printed right after registration
    finally:
        proc.kill()
        proc.wait()
        server.stop()
    content = log.read_text("utf-8", "replace") if log.exists() else ""
    assert "协助码" not in content and "已连接Vantral服务器" not in content, content
