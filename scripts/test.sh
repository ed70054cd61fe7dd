#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the four presets (linux,
# linux-asan, windows-x64, windows-x86), runs the unit tests of linux,
# linux-asan and windows-x64 (the latter under Wine), the reference server's
# own tests, the black-box tests of the built programs, and each fuzz target
# for a few seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh test

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
trap wine_env_stop EXIT
wine_env_start "$root"

step() { printf '\n=== %s (%ss)\n' "$1" "$SECONDS"; }

for preset in linux linux-asan; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

# Each launcher embeds both client builds: the x86 client first, then the
# x64 preset (its Vantral.exe runs the GUI tests under wine64), then the x86
# preset, whose Vantral.exe is the one shipped.
client386="$root/build/windows-x86/src/client/vantral-client.exe"
clientAmd64="$root/build/windows-x64/src/client/vantral-client.exe"
step "build windows-x86 client"
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 --target vantral-client
step "build windows-x64"
cmake --preset windows-x64 "-DVANTRAL_LAUNCHER_CLIENT_386=$client386" >/dev/null
cmake --build --preset windows-x64
step "build windows-x86"
cmake --preset windows-x86 "-DVANTRAL_LAUNCHER_CLIENT_AMD64=$clientAmd64" >/dev/null
cmake --build --preset windows-x86

for preset in linux linux-asan windows-x64; do
  step "unit tests $preset"
  ctest --preset "$preset" -j2
done

step "reference server tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tools/devserver

step "black-box tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration

step "fuzz targets"
bash tools/fuzz.sh "${FUZZ_SECONDS:-10}"

step "done"
