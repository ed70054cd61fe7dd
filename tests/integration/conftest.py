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


def require_built(program):
    """A program a test starts must be built: run by hand over a partial
    build, the test skips without it; run by the test script, which builds
    every program of the blackbox_programs target (tests/CMakeLists.txt)
    before the black-box tests, it fails."""
    if pathlib.Path(program).exists():
        return
    if os.environ.get("VANTRAL_BLACKBOX_BUILDS") in ("linux", "windows"):
        pytest.fail(f"{program} is missing: is it in the blackbox_programs target?")
    pytest.skip(f"{program} not built")


def pytest_configure(config):
    config.addinivalue_line("markers", "windows_build: runs a program of the Windows build (under Wine)")
    config.addinivalue_line("markers", "cost(seconds): about how long the test takes (files that take "
                            "longest start first on the test workers)")


def _needs_windows_build(item):
    """Whether a test runs a program of the Windows build: marked so, or
    given the Windows build (a ClientBuild, or its name) as a parameter."""
    if item.get_closest_marker("windows_build"):
        return True
    params = getattr(getattr(item, "callspec", None), "params", {})
    return any(getattr(v, "windows", False) is True or (isinstance(v, str) and v == "windows-x64")
               for v in params.values())


# A test without a cost mark: a second or two.
DEFAULT_COST = 1


def _cost(item):
    """cost(seconds): for every build; cost(linux=..., windows=...): per
    build, the default where a build is not named."""
    mark = item.get_closest_marker("cost")
    if mark is None:
        return DEFAULT_COST
    build = "windows" if _needs_windows_build(item) else "linux"
    return mark.kwargs.get(build, mark.args[0] if mark.args else DEFAULT_COST)


def _file_order(costs, workers):
    """The order of the files (path: seconds) for `workers` test workers
    that take whole files (--dist loadfile): each worker gets one file, then
    one more each, then one each time it finishes one. Planned longest
    first onto the least loaded worker, so that no file of minutes is left
    to run alone at the end."""
    longest = sorted(costs, key=lambda f: (-costs[f], f))
    if workers < 2:
        return longest
    plan = [[0, i, []] for i in range(workers)]
    for f in longest:
        least = min(plan)
        least[0] += costs[f]
        least[2].append(f)
    first = [w[2][0] for w in plan if w[2]]
    rest = [f for f in longest if f not in first]
    second = []
    for w in plan:
        if not rest:
            break
        mine = [f for f in w[2][1:] if f in rest]
        take = mine[0] if mine else rest[-1]  # none planned: the shortest
        rest.remove(take)
        second.append(take)
    return first + second + rest


def _longest_files_first(config, items):
    costs = {}
    for item in items:
        path = item.nodeid.split("::")[0]
        costs[path] = costs.get(path, 0) + _cost(item)
    workers = 0
    if getattr(config.option, "dist", "no") == "loadfile":
        workers = int(getattr(config.option, "numprocesses", 0) or 0)
    rank = {f: i for i, f in enumerate(_file_order(costs, workers))}
    items.sort(key=lambda item: rank[item.nodeid.split("::")[0]])


def pytest_collection_modifyitems(config, items):
    """VANTRAL_BLACKBOX_BUILDS=linux keeps the tests that need only the Linux
    build, =windows those that need the Windows build (the test script runs
    the first while the Windows builds compile); unset or "all" keeps all.
    The files that take longest come first."""
    which = os.environ.get("VANTRAL_BLACKBOX_BUILDS", "all")
    if which not in ("linux", "windows", "all"):
        raise pytest.UsageError(f"VANTRAL_BLACKBOX_BUILDS={which!r}: expected linux, windows or all")
    if which != "all":
        keep, drop = [], []
        for item in items:
            (keep if _needs_windows_build(item) == (which == "windows") else drop).append(item)
        if drop:
            config.hook.pytest_deselected(items=drop)
            items[:] = keep
    _longest_files_first(config, items)


@pytest.fixture(params=_builds(), ids=lambda b: b.name)
def client(request):
    build = request.param
    if not build.exe.exists():
        pytest.fail(f"{build.exe} is missing: build the {build.name} preset first")
    require_built(build.hold)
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
