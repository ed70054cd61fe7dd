"""The ICE interop modes with the Windows x64 peer under Wine, in one
loopback-only namespace (a file of its own: its minutes run beside the Linux
modes' on another test worker)."""

import pathlib
import shutil
import sys

import pytest
from conftest import require_built

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from loopback_servers import WINE64, namespace_ok, wine_in_namespace, wine_skip_reason  # noqa: E402
from test_ice_interop import MODES, WIN_PEER, run_modes  # noqa: E402

pytestmark = [pytest.mark.skipif(not namespace_ok(), reason="needs root for a loopback-only network namespace"),
              pytest.mark.windows_build]


@pytest.mark.cost(220)
def test_windows_peer_under_wine():
    if reason := wine_skip_reason() or (not shutil.which("turnserver") and "coturn not installed"):
        pytest.skip(reason)
    require_built(WIN_PEER)
    # The stalled stream's close bound is the Linux build's (not yet measured under Wine).
    out = run_modes([m for m in MODES if m != "turn-tcp-stalled"], f"{WINE64} {WIN_PEER}", *wine_in_namespace(),
                    timeout=900)
    assert out.count("ChannelData sent") == 4, out
