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

for preset in linux linux-asan windows-x64 windows-x86; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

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
