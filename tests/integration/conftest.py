"""Black-box tests of the built client programs.

Each test runs against every client build that can run here: the native Linux
build (build/linux) and the Windows x64 build under Wine (build/windows-x64).
The test script prepares Wine (WINEPREFIX, a running wineserver, DISPLAY).
"""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINE = "/usr/lib/wine/wine64"


class ClientBuild:
    """One build of the client: how to start it and how it sees paths."""

    def __init__(self, name, exe, hold, windows):
        self.name = name
        self.exe = pathlib.Path(exe)
        self.hold = pathlib.Path(hold)
        self.windows = windows

    def path(self, p):
        """A host path as the program sees it."""
        p = str(p)
        return "Z:" + p.replace("/", "\\") if self.windows else p

    def command(self, exe, args):
        return ([WINE, str(exe)] if self.windows else [str(exe)]) + list(args)

    def run(self, args, env=None, stdin_data=b"", timeout=60, exe=None):
        return subprocess.run(
            self.command(exe or self.exe, args),
            input=stdin_data,
            capture_output=True,
            env=env,
            timeout=timeout,
        )

    def popen(self, args, env=None, exe=None, **kw):
        return subprocess.Popen(self.command(exe or self.exe, args), env=env, **kw)

    def copy_as(self, directory, stem):
        """A copy of the client under another program name."""
        target = pathlib.Path(directory) / (stem + (".exe" if self.windows else ""))
        shutil.copy2(self.exe, target)
        return target


def _builds():
    builds = [ClientBuild("linux", ROOT / "build/linux/src/client/vantral-client",
                          ROOT / "build/linux/tests/hold_instance", False)]
    if os.environ.get("VANTRAL_SKIP_WINE") != "1":
        builds.append(ClientBuild("windows-x64", ROOT / "build/windows-x64/src/client/vantral-client.exe",
                                  ROOT / "build/windows-x64/tests/hold_instance.exe", True))
    return builds


def pytest_configure(config):
    config.addinivalue_line("markers", "windows_build: runs a program of the Windows build (under Wine)")


def _needs_windows_build(item):
    """Whether a test runs a program of the Windows build: marked so, or
    given the Windows build (a ClientBuild, or its name) as a parameter."""
    if item.get_closest_marker("windows_build"):
        return True
    params = getattr(getattr(item, "callspec", None), "params", {})
    return any(getattr(v, "windows", False) is True or (isinstance(v, str) and v == "windows-x64")
               for v in params.values())


def pytest_collection_modifyitems(config, items):
    """VANTRAL_BLACKBOX_BUILDS=linux keeps the tests that need only the Linux
    build, =windows those that need the Windows build (the test script runs
    the first while the Windows builds compile); unset or "all" keeps all."""
    which = os.environ.get("VANTRAL_BLACKBOX_BUILDS", "all")
    if which == "all":
        return
    if which not in ("linux", "windows"):
        raise pytest.UsageError(f"VANTRAL_BLACKBOX_BUILDS={which!r}: expected linux, windows or all")
    keep, drop = [], []
    for item in items:
        (keep if _needs_windows_build(item) == (which == "windows") else drop).append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


@pytest.fixture(params=_builds(), ids=lambda b: b.name)
def client(request):
    build = request.param
    if not build.exe.exists():
        pytest.fail(f"{build.exe} is missing: build the {build.name} preset first")
    return build


@pytest.fixture
def home():
    """A private home: config, state and runtime directories in a fresh folder."""
    with tempfile.TemporaryDirectory(prefix="vantral-bb-") as d:
        yield pathlib.Path(d)


@pytest.fixture
def env(home):
    e = dict(os.environ)
    e.update({
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_STATE_HOME": str(home / "state"),
        "XDG_RUNTIME_DIR": str(home),
        "WINEDEBUG": "-all",
    })
    return e


def base_args(client, home):
    """Options that keep a run inside the test's folder."""
    return ["--device-id-file", client.path(home / "id" / "device-id"), "--allow-sleep", "--no-stdin",
            "--server", "ws://127.0.0.1:9/ws/client"]
