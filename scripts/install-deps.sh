#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs (as root, or through sudo).
#   install-deps.sh build   what the native Linux client needs to build
#   install-deps.sh demo    that, plus what the reference assistance server and its web
#                           console need (xterm.js through npm), Xvfb and a few X programs
#   install-deps.sh test    everything: cross compilers, Wine, Xvfb, test peers, fuzzing,
#                           the web console's npm packages, and the Windows builds' static
#                           libraries (build-windows-deps.sh; VANTRAL_WINDOWS_DEPS=0 leaves
#                           them to the caller, as scripts/test.sh does to build them
#                           beside the Linux builds)
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config libssl-dev libsystemd-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libusrsctp-dev libturbojpeg0-dev libpng-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev)
demo_pkgs=("${build_pkgs[@]}" python3 python3-websockets openssl xvfb xauth x11-apps x11-utils)
test_pkgs=("${build_pkgs[@]}" openssl googletest g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 xvfb xauth
  python3 python3-pytest python3-websockets clang-16 libclang-rt-16-dev procps
  dpkg-dev patch nasm libz-mingw-w64-dev fonts-wqy-zenhei ca-certificates x11-utils
  coturn python3-aiortc chromium firefox-esr ccache python3-pytest-xdist)

# Node and npm fetch the web console's packages; a machine that already has
# npm (from anywhere) keeps it, a fresh Debian 12 gets Debian's.
if [ "${1:-build}" != build ] && ! command -v npm >/dev/null 2>&1; then
  demo_pkgs+=(nodejs npm)
  test_pkgs+=(nodejs npm)
fi

case "${1:-build}" in
  build) pkgs=("${build_pkgs[@]}") ;;
  demo) pkgs=("${demo_pkgs[@]}") ;;
  test) pkgs=("${test_pkgs[@]}") ;;
  *) echo "usage: $0 build|demo|test" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web console's third-party parts (xterm.js and its fit addon) go into the
# ignored tools/devserver/web/node_modules, installed again when the lock file
# is newer than what was installed.
if [ "${1:-build}" != build ]; then
  web="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/devserver/web"
  if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
    echo "installing the web console's npm packages"
    (cd "$web" && npm ci --no-audit --no-fund)
  fi
fi

# The Windows builds' OpenSSL, usrsctp, libjpeg-turbo and libpng: cross-built
# once into ~/.cache/vantral/windows-deps (minutes cold, seconds warm).
if [ "${1:-build}" = test ] && [ "${VANTRAL_WINDOWS_DEPS:-1}" != 0 ]; then
  bash "$(dirname "${BASH_SOURCE[0]}")/build-windows-deps.sh"
fi
