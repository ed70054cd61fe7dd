#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the four presets (linux,
# linux-asan, windows-x64, windows-x86), runs the unit tests of linux,
# linux-asan and windows-x64 (the latter under Wine), the reference server's
# own tests, the black-box tests of the built programs, and each fuzz target
# for a few seconds.
#
# Made for a 2-core machine: the Windows libraries build beside the Linux
# builds, the Linux tests (the black-box tests of the Linux build included)
# run while the sanitizer and Windows builds compile, the Windows black-box
# tests while the Windows unit tests compile, and the compilers go
# through ccache (~/.cache/ccache), so a second run compiles little. The
# builds beside tests run at a lower priority (nice): the tests, which mostly
# wait, get the processor when they need it and the compilers the rest.
# Each stage that runs in the background writes build/test-logs/<stage>.log,
# printed whole when the stage is joined.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

step() { printf '\n=== %s (%ss)\n' "$1" "$SECONDS"; }
# cpu_time <what>: the processor time of the processes this shell has
# waited for (a stage's, or the whole run's at the end).
cpu_time() {
  local f="$logs/.times-$BASHPID" user sys
  times >"$f" # (in this shell: in a pipe it would count the pipe's)
  read -r user sys < <(tail -n 1 "$f")
  rm -f "$f"
  printf '%s: processor time %s user, %s system\n' "$1" "$user" "$sys"
}

# --- background stages ------------------------------------------------------
logs="$root/build/test-logs"
mkdir -p "$logs"
declare -A stage_pid=()
# stage <name> <command...>: runs the command in the background, in a process
# group of its own (monitor mode), so that stopping it reaches every process
# it started.
stage() {
  local name="$1"
  shift
  step "$name (started in the background)"
  set -m
  (trap 'cpu_time "$name"' EXIT; "$@") >"$logs/$name.log" 2>&1 </dev/null &
  stage_pid[$name]=$!
  set +m
}
# join <name>: waits for a stage, prints its log, fails when it failed.
join() {
  local name="$1" rc=0
  wait "${stage_pid[$name]}" || rc=$?
  unset "stage_pid[$name]"
  step "$name (joined, exit $rc)"
  cat "$logs/$name.log"
  return "$rc"
}
# Ends the stages still running (a failed step ends the run early).
stop_stages() {
  local pid
  for pid in "${stage_pid[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
# A stage's later part can wait for a point of the main sequence:
# gate_open <name> marks the point, gate_wait <name> waits for it.
rm -f "$logs"/*.gate
gate_open() { : >"$logs/$1.gate"; }
gate_wait() { while [ ! -e "$logs/$1.gate" ]; do sleep 1; done; }

step "packages"
VANTRAL_WINDOWS_DEPS=0 bash scripts/install-deps.sh test

# One compiler cache for every clone and preset (see CMakeLists.txt).
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}"
ccache --zero-stats >/dev/null 2>&1 || true

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
trap 'stop_stages; wine_env_stop' EXIT

# Priorities (nice): the tests 0; the Windows libraries and builds 5, the
# way to the Windows tests; the sanitizer build and the fuzz targets' build 15.
# The Windows builds' libraries (minutes on a fresh machine, a stamp check
# when cached) compile beside the Linux builds.
stage windows-deps nice -n 5 bash scripts/build-windows-deps.sh

step "wine and the X display"
wine_env_start "$root"

step "build linux"
cmake --preset linux >/dev/null
cmake --build --preset linux

# Black-box test files run side by side (3 workers, a file's tests on one
# worker): they share no ports, Wine prefixes that get restarted, or displays
# they click on. VANTRAL_BLACKBOX_BUILDS picks the tests of one build
# (tests/integration/conftest.py).
blackbox() { # <linux|windows>
  VANTRAL_BLACKBOX_BUILDS="$1" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 3 --dist loadfile \
    --durations=20 tests/integration
}

# The native tests wait more than they compute: they run while the other
# builds compile.
linux_tests() {
  ctest --preset linux -j2
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tools/devserver
  blackbox linux
}
stage linux-tests linux_tests

# The sanitizer build and the fuzz targets take the processor time the
# others leave. The sanitizer unit tests run once their build is done, but
# not before the Linux tests are; each fuzz target runs for a few seconds
# once the Windows builds are done.
cmake --preset linux-asan >/dev/null
linux_asan() {
  nice -n 15 cmake --build --preset linux-asan
  gate_wait linux-tests-done
  ctest --preset linux-asan -j2
}
stage linux-asan linux_asan
fuzz_targets() {
  nice -n 15 bash tools/fuzz.sh --build
  gate_wait windows-builds-done
  nice -n 5 bash tools/fuzz.sh "${FUZZ_SECONDS:-10}"
}
stage fuzz fuzz_targets

join windows-deps
# The Windows black-box tests need only a few programs of the x64 preset
# (its blackbox_programs target): those build first, and the tests run while
# the rest compiles. Each launcher embeds both client builds: the x86 client
# first, then the x64 preset (its Vantral.exe runs the GUI tests under
# wine64), then the x86 preset, whose Vantral.exe is the one shipped.
client386="$root/build/windows-x86/src/client/vantral-client.exe"
clientAmd64="$root/build/windows-x64/src/client/vantral-client.exe"
cmake --preset windows-x86 >/dev/null
cmake --preset windows-x64 "-DVANTRAL_LAUNCHER_CLIENT_386=$client386" >/dev/null
step "build windows-x64: the black-box tests' programs"
nice -n 5 cmake --build --preset windows-x64 --target blackbox_programs
windows_builds() {
  nice -n 5 cmake --build --preset windows-x86 --target vantral-client
  nice -n 5 cmake --build --preset windows-x64
  cmake --preset windows-x86 "-DVANTRAL_LAUNCHER_CLIENT_AMD64=$clientAmd64" >/dev/null
  nice -n 5 cmake --build --preset windows-x86
}
stage windows-builds windows_builds

join linux-tests
gate_open linux-tests-done

# Beside the Windows build's black-box tests: the rest of the Windows builds
# and the sanitizer build and tests. After them: the Windows unit tests,
# beside the fuzz runs and the release check.
step "black-box tests of the Windows build"
blackbox windows
join windows-builds
gate_open windows-builds-done
# The shipped build, which no test runs: the release presets configure and
# build (their objects are the test presets' own, from the compiler cache)
# and Vantral.exe must meet its size goal; the size is printed. The host only
# names the endpoint.
release_check() {
  VANTRAL_SERVER_HOST=release-check.invalid nice -n 5 bash scripts/release.sh --out "$root/build/release-check"
  ccache --show-stats 2>/dev/null | grep -Ei 'hits|misses|cache size' || true
}
stage release-check release_check
step "unit tests windows-x64"
ctest --preset windows-x64 -j2

join linux-asan
join release-check
join fuzz
step "done"
cpu_time "the whole run"
