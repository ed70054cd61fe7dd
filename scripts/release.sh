#!/usr/bin/env bash
# Builds the shipped launcher: dist/Vantral.exe (x86), with the debug
# information of the launcher and of both embedded clients beside it:
#
#   VANTRAL_SERVER_HOST=<host> bash scripts/release.sh [--out DIR] [--max-bytes N]
#
# Two release presets (CMakePresets.json): windows-x64-release builds the
# x86-64 client, windows-x86-release the x86 client and the launcher that
# embeds both. In both, unused sections are dropped at link time, and each
# preset's own binutils split the debug information off its programs
# (release/<name>.debug, linked from the program by .gnu_debuglink). The
# build fails when the two clients were not built from the same sources, when
# the server host is missing or the placeholder, and when Debian's Mozilla
# root set (ca-certificates) is missing. Equal sources give equal files.
#
# Prints the size of every step and fails when Vantral.exe is larger than
# --max-bytes (default 10,000,000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

out="$root/dist"
max_bytes=10000000
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    --max-bytes) max_bytes="$2"; shift 2 ;;
    *) echo "usage: VANTRAL_SERVER_HOST=<host> bash scripts/release.sh [--out DIR] [--max-bytes N]" >&2; exit 2 ;;
  esac
done
if [ -z "${VANTRAL_SERVER_HOST:-}" ]; then
  echo "release.sh: set VANTRAL_SERVER_HOST to the assistance server's host name" >&2
  exit 2
fi
export VANTRAL_SERVER_HOST

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

step() { printf '\n=== %s (%ss)\n' "$1" "$SECONDS"; }

step "Windows libraries"
bash scripts/build-windows-deps.sh

x64="$root/build/windows-x64-release"
x86="$root/build/windows-x86-release"
step "x86-64 client (windows-x64-release)"
cmake --preset windows-x64-release >/dev/null
cmake --build --preset windows-x64-release --target vantral_client_release
step "x86 client and the launcher (windows-x86-release)"
cmake --preset windows-x86-release "-DVANTRAL_LAUNCHER_CLIENT_AMD64=$x64/release/vantral-client.exe" >/dev/null
cmake --build --preset windows-x86-release --target vantral_launcher_release

step "dist"
# At load time only libraries Windows takes from its system folder.
/usr/bin/python3 tests/launcher/check_imports.py "$x86/release/Vantral.exe"
mkdir -p "$out"
for f in "$x86/release/Vantral.exe" "$x86/release/Vantral.debug" "$x86/release/vantral-client-386.debug" \
         "$x64/release/vantral-client-amd64.debug"; do
  cp -f "$f" "$out/"
done

size() { stat -c %s "$1"; }
row() { printf '%-52s %12s\n' "$1" "$2"; }
row "x86-64 client as linked" "$(size "$x64/src/client/vantral-client.exe")"
row "x86-64 client stripped" "$(size "$x64/release/vantral-client.exe")"
row "x86-64 client packed (zlib)" "$(size "$x86/src/launcher/app/Vantral-core-amd64.packed")"
row "x86 client as linked" "$(size "$x86/src/client/vantral-client.exe")"
row "x86 client stripped" "$(size "$x86/release/vantral-client.exe")"
row "x86 client packed (zlib)" "$(size "$x86/src/launcher/app/Vantral-core-386.packed")"
row "root certificate bundle" "$(size "$x86/launcher/ca-bundle.pem")"
row "Vantral.exe as linked" "$(size "$x86/src/launcher/app/Vantral.exe")"
row "Vantral.exe stripped (shipped)" "$(size "$out/Vantral.exe")"
sha256sum "$out/Vantral.exe"

shipped="$(size "$out/Vantral.exe")"
if [ "$shipped" -gt "$max_bytes" ]; then
  echo "release.sh: Vantral.exe is $shipped bytes, over the goal of $max_bytes" >&2
  exit 1
fi
echo "release.sh: $out/Vantral.exe, $shipped bytes (goal: at most $max_bytes)"
