"""Our ICE agent against independent peers, in a network namespace with only
the loopback interface (so no packet can leave the machine): aioice as the
controlling agent, coturn as the relay over UDP, TCP and TLS (a test CA made
at run time; another CA is refused), the selected peer on a channel; a TCP
relay stream that stops being read (the agent's timers go on, close is quick). The
Windows x64 peer runs the same scenarios under Wine (its TLS is SChannel's)."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from conftest import require_built

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from loopback_servers import namespace_ok  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[3]
HERE = pathlib.Path(__file__).resolve().parent
PEER = pathlib.Path(os.environ.get("VANTRAL_ICE_PEER", ROOT / "build/linux/tests/unit/webrtc/webrtc_ice_peer"))
WIN_PEER = pathlib.Path(os.environ.get(
    "VANTRAL_ICE_PEER_WIN", ROOT / "build/windows-x64/tests/unit/webrtc/webrtc_ice_peer.exe"))
MODES = ["direct", "turn-udp", "turn-tcp", "turn-tls", "turn-tls-wrong-ca", "turn-lossy", "turn-tcp-stalled",
         "udp-dropped"]

pytestmark = pytest.mark.skipif(not namespace_ok(), reason="needs root for a loopback-only network namespace")


def run_modes(modes, peer, env_start="", env_stop="", timeout=180):
    """ice_interop.py for each mode in one fresh loopback-only namespace."""
    runs = " && ".join(f"/usr/bin/python3 {HERE / 'ice_interop.py'} {m} {peer}" for m in modes)
    script = f"ip link set lo up && {env_start} {runs}; rc=$?; {env_stop} exit $rc"
    r = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    print(r.stdout)
    return r.stdout


# The Linux build's three minutes of "turn-lossy" are the real client's
# relayed session (webrtc/test_client_turn_lossy.py): the same agent through
# the same refreshes and loss bursts, with a shell's traffic on top. The
# Windows peer runs the mode here (test_ice_interop_wine.py).
@pytest.mark.parametrize("mode", [m for m in MODES if m != "turn-lossy"])
@pytest.mark.cost(6)
def test_ice_interop(mode):
    require_built(PEER)
    if mode not in ("direct", "udp-dropped") and not shutil.which("turnserver"):
        pytest.skip("coturn not installed")
    run_modes([mode], PEER, timeout=180)
