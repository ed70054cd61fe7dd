"""The real client answering an operator's WebRTC offer end to end, in a
network namespace with only the loopback interface: the reference server
forwards aiortc's offer and candidates; the client reports "rtc_connected"
"direct" once "terminal", "control-v1" and "screen-v1" are open (opened in
an order of the offerer's, beside an unknown label and a second "terminal",
which the client closes; the offer's candidates trickled ahead of it); the shell
answers over "terminal"; a capture's chunks arrive over "screen-v1" and join
to the announced SHA-256. Then the paths off the happy one (client_paths.py):
the offerer vanishes and the relay takes over the same shell, a short
disconnection heals without a report, TURN through coturn, and 50 sessions
that leave no thread or socket behind; and the channels under pressure
(client_pressure.py): a throttled relayed path under a flood of output, input
to a program that reads none, an offerer that takes nothing in. Linux build
natively, the Windows x64 build under Wine."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "webrtc_ice"))
from loopback_servers import namespace_ok, wine_in_namespace  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[3]
HERE = pathlib.Path(__file__).resolve().parent
LINUX = pathlib.Path(os.environ.get("VANTRAL_CLIENT", ROOT / "build/linux/src/client/vantral-client"))
WINDOWS = pathlib.Path(os.environ.get("VANTRAL_CLIENT_WIN", ROOT / "build/windows-x64/src/client/vantral-client.exe"))


pytestmark = pytest.mark.skipif(not namespace_ok(), reason="needs root for a loopback-only network namespace")


def run_in_namespace(argv, wine=False, timeout=240):
    """Runs a script of this folder in a loopback-only namespace (under Wine:
    with a Wine environment of its own there); returns its findings."""
    start, stop = wine_in_namespace() if wine else ("", "")
    script = (f"ip link set lo up && {start} /usr/bin/python3 {' '.join(map(str, argv))}"
              f"{' --wine' if wine else ''}; rc=$?; {stop} exit $rc")
    r = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True, text=True, timeout=timeout)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert lines, f"no findings\n{r.stdout}\n{r.stderr[-3000:]}"
    f = json.loads(lines[-1])
    assert r.returncode == 0 and f.get("ok"), f"{f}\n{r.stderr[-3000:]}"
    return f


def client_exe(build):
    exe = LINUX if build == "linux" else WINDOWS
    if not exe.exists():
        pytest.skip(f"{exe} not built")
    if build != "linux" and not os.path.exists("/usr/lib/wine/wine64"):
        pytest.skip("wine not installed")
    if build != "linux" and os.environ.get("VANTRAL_SKIP_WINE") == "1":
        pytest.skip("VANTRAL_SKIP_WINE=1")
    return exe


@pytest.mark.parametrize("build", ["linux", "windows-x64"])
@pytest.mark.cost(linux=6, windows=13)
def test_client_session_over_webrtc(build):
    f = run_in_namespace([HERE / "client_session.py", client_exe(build)], wine=build != "linux")
    assert f["mode"] == "direct"
    assert f["refused_closed"] and f["early_candidates"] > 0
    assert f["shell_echo"] and f["capture_intact"]
    assert f["end_notice"] == "shell 已关闭"


# case: what the findings must also show (client_paths.py checks all of it
# and fails the run; these name the essentials here).
PATHS = {
    "vanish": lambda f: f["reason"] == "WebRTC ICE 连接持续中断" and f["rtc_failed_count"] == 1
    and f["relay_by"] == "rtc_failed" and f["markers_intact"] and f["relay_seq_consecutive"],
    "heal": lambda f: f["rtc_failed_count"] == 0 and f["disconnect_counted"] and f["still_direct"]
    and f["shell_after_heal"],
    "turn": lambda f: f["mode"] == "turn" and f["shell_over_turn"],
    "sessions": lambda f: f["after_last"] == f["after_first"] and f["census_sees_a_peer"],
}


@pytest.mark.parametrize("build", ["linux", "windows-x64"])
@pytest.mark.parametrize("case", list(PATHS))
@pytest.mark.cost(linux=10, windows=16)
def test_client_webrtc_paths(case, build):
    if case == "turn" and not shutil.which("turnserver"):
        pytest.skip("coturn not installed")
    f = run_in_namespace([HERE / "client_paths.py", case, client_exe(build)], wine=build != "linux", timeout=420)
    assert PATHS[case](f), f


# case: what the findings must also show (client_pressure.py checks all of
# it and fails the run). Both builds; under Wine the throttled path is held
# below what Wine's console produces, and a pseudo console there takes
# Ctrl-C as the end of its input (cmd.exe ends), so the flood's end is the
# shell's.
PRESSURE = {
    "throttled": lambda f: f["mode"] == "turn" and f["rss_peak_mib"] - f["rss_idle_mib"] <= 16
    and f["flood_after_ctrl_c_bytes"] <= f["flood_after_ctrl_c_limit"],
    "unread": lambda f: f["rtc_failed_count"] == 0 and f["max_check_gap_s"] < 8 and f["shell_after"],
    "deadline": lambda f: f["reason"].startswith("WebRTC DataChannel 发送失败: ") and f["relay_by"] == "rtc_failed"
    and f["run_rest_intact"] and f["markers_intact"],
}


@pytest.mark.parametrize("build", ["linux", "windows-x64"])
@pytest.mark.parametrize("case", list(PRESSURE))
@pytest.mark.cost(linux=23, windows=36)
def test_client_webrtc_pressure(case, build):
    if case == "throttled" and not shutil.which("turnserver"):
        pytest.skip("coturn not installed")
    f = run_in_namespace([HERE / "client_pressure.py", case, client_exe(build)], wine=build != "linux", timeout=420)
    assert PRESSURE[case](f), f
