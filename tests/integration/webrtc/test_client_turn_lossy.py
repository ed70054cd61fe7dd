"""The real client's relayed session through TURN refreshes and loss bursts
(client_paths.py turn-lossy), in a file of its own: its three minutes run
beside the other WebRTC files on another test worker."""

import pathlib
import shutil
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_client_webrtc import HERE, client_exe, run_in_namespace  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "webrtc_ice"))
from loopback_servers import namespace_ok  # noqa: E402

pytestmark = pytest.mark.skipif(not namespace_ok(), reason="needs root for a loopback-only network namespace")


# Three minutes of a relayed session through TURN refreshes and loss bursts
# (the Linux build: the time goes to what the TURN client does, the same
# code in both builds).
@pytest.mark.cost(185)
def test_client_relayed_session_outlives_refreshes_and_loss_bursts():
    if not shutil.which("turnserver"):
        pytest.skip("coturn not installed")
    f = run_in_namespace([HERE / "client_paths.py", "turn-lossy", client_exe("linux")], wine=False, timeout=420)
    assert f["mode"] == "turn" and f["rtc_failed_count"] == 0 and f["dropped"] > 0 and f["refreshes"] > 0, f
    assert f["answered"] == f["asked"] and f["shell_at_end"], f
