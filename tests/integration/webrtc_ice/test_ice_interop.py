"""Our ICE agent against independent peers, in a network namespace with only
the loopback interface (so no packet can leave the machine): aioice as the
controlling agent, coturn as the relay over UDP, TCP and TLS (a test CA made
at run time; another CA is refused), the selected peer on a channel."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from loopback_servers import namespace_ok  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[3]
HERE = pathlib.Path(__file__).resolve().parent
PEER = pathlib.Path(os.environ.get("VANTRAL_ICE_PEER", ROOT / "build/linux/tests/unit/webrtc/webrtc_ice_peer"))


@pytest.mark.skipif(not namespace_ok(), reason="needs root for a loopback-only network namespace")
@pytest.mark.parametrize("mode", ["direct", "turn-udp", "turn-tcp", "turn-tls", "turn-tls-wrong-ca"])
def test_ice_interop(mode):
    if not PEER.exists():
        pytest.skip(f"{PEER} not built")
    if mode != "direct" and not shutil.which("turnserver"):
        pytest.skip("coturn not installed")
    script = f"ip link set lo up && exec /usr/bin/python3 {HERE / 'ice_interop.py'} {mode} {PEER}"
    r = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
