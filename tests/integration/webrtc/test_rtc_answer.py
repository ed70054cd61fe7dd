"""Our WebRTC stack (vantral-rtc-answer) against real offerers, in a network
namespace with only the loopback interface: aiortc and the operators'
browsers, headless Chromium and headless Firefox ESR, open "terminal",
"control-v1" and "screen-v1"; message kinds and 1 MiB of random bytes come
back intact; a closed channel and a closed connection are noticed; a wrong
fingerprint is refused; a stopped browser is noticed (disconnected, then
failed); coturn's relay is the selected pair when only relayed candidates are
offered (aiortc; each browser with the "relay" policy over UDP and TCP). The
Windows x64 answerer runs under Wine against aiortc, Chromium (stopped and
relayed too) and Firefox (relayed too)."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from conftest import require_built

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "webrtc_ice"))
from firefox import FIREFOX  # noqa: E402
from loopback_servers import WINE64, namespace_ok, wine_in_namespace, wine_skip_reason  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[3]
HERE = pathlib.Path(__file__).resolve().parent
ANSWERER = pathlib.Path(os.environ.get("VANTRAL_RTC_ANSWER", ROOT / "build/linux/src/webrtc/vantral-rtc-answer"))
WIN_ANSWERER = pathlib.Path(os.environ.get(
    "VANTRAL_RTC_ANSWER_WIN", ROOT / "build/windows-x64/src/webrtc/vantral-rtc-answer.exe"))


pytestmark = pytest.mark.skipif(not namespace_ok(), reason="needs root for a loopback-only network namespace")


def run_case(case, answerer, prefix="", env_start="", env_stop="", timeout=150):
    """Runs rtc_offer.py inside a fresh loopback-only namespace; returns its findings."""
    script = (f"ip link set lo up && {env_start} RTC_ANSWERER_PREFIX='{prefix}' "
              f"/usr/bin/python3 {HERE / 'rtc_offer.py'} {case} {answerer}; rc=$?; {env_stop} exit $rc")
    r = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True, text=True, timeout=timeout)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert lines, f"no findings\n{r.stdout}\n{r.stderr[-3000:]}"
    findings = json.loads(lines[-1])
    assert r.returncode == 0 and findings.get("ok"), f"{findings}\n{r.stderr[-3000:]}"
    return findings


@pytest.fixture(scope="module")
def answerer():
    require_built(ANSWERER)
    return ANSWERER


def test_aiortc_channels_kinds_megabyte_and_close(answerer):
    f = run_case("aiortc-echo", answerer)
    assert f["pair"] == ["host", "host"]
    assert f["states"][-1] == "closed", "the offerer's close was noticed"


def test_aiortc_wrong_fingerprint_is_refused(answerer):
    f = run_case("aiortc-wrong-fingerprint", answerer)
    assert f["answerer_failed"] and f["no_channel_open"]


@pytest.mark.parametrize("case", ["aiortc-close-midway", "aiortc-channel-never-opens"])
def test_a_failed_run_says_why_and_exits_non_zero(answerer, case):
    f = run_case(case, answerer)
    assert f["exit"] == 1 and f["result"]["error"], f


@pytest.mark.skipif(not shutil.which("turnserver"), reason="coturn not installed")
def test_aiortc_through_coturn_reports_relay(answerer):
    f = run_case("aiortc-relay", answerer)
    assert f["pair"][0] == "relay"


BROWSERS = {"chromium": shutil.which("chromium"), "firefox": FIREFOX}
PROGRAMS = dict(BROWSERS, coturn=shutil.which("turnserver"))


def need(*programs):
    for name in programs:
        if not PROGRAMS[name]:
            pytest.skip(f"{name} not installed")


@pytest.mark.parametrize("browser", BROWSERS)
def test_browser_channels_kinds_megabyte_and_close(answerer, browser):
    need(browser)
    f = run_case(f"{browser}-echo", answerer)
    assert f["kinds"] == ["text:hello", "bin:0,1,255", "text:", "bin:"]
    assert f["pair"] == ["host", "host"]


@pytest.mark.parametrize("browser", BROWSERS)
@pytest.mark.cost(34)
def test_browser_stopped_goes_disconnected_then_failed(answerer, browser):
    need(browser)
    f = run_case(f"{browser}-stopped", answerer)
    # Consent: disconnected after 8 s without an answer, failed after 30 s.
    assert f["disconnected_after_s"] < f["failed_after_s"]


@pytest.mark.parametrize("browser", BROWSERS)
@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_browser_relay_only_through_coturn(answerer, browser, transport):
    need(browser, "coturn")
    f = run_case(f"{browser}-relay-{transport}", answerer)
    assert f["pair"] == ["relay", "relay"]


# The Windows answerer under Wine: each case's own checks hold (rtc_offer.py), and its pair.
WINE_CASES = [("aiortc-echo", ["host", "host"]), ("chromium-echo", ["host", "host"]),
              ("chromium-stopped", None), ("chromium-relay-tcp", ["relay", "relay"]),
              ("firefox-echo", ["host", "host"]), ("firefox-relay-udp", ["relay", "relay"])]


@pytest.mark.windows_build
@pytest.mark.parametrize("case,pair", WINE_CASES, ids=[c for c, _ in WINE_CASES])
@pytest.mark.cost(12)
def test_windows_answerer_under_wine(case, pair):
    if reason := wine_skip_reason():
        pytest.skip(reason)
    require_built(WIN_ANSWERER)
    browser = case.split("-")[0]
    need(*([browser] if browser in BROWSERS else []), *(["coturn"] if "relay" in case else []))
    env_start, env_stop = wine_in_namespace()
    f = run_case(case, WIN_ANSWERER, prefix=WINE64, env_start=env_start, env_stop=env_stop, timeout=240)
    if pair:
        assert f["pair"] == pair
