#!/usr/bin/env bash
# Cross-builds the Windows builds' third-party libraries from Debian 12's own
# source packages (with Debian's patches applied), as static libraries, for
# x86-64 and x86:
#   openssl        libssl, libcrypto (DTLS and crypto; TLS stays on SChannel)
#   usrsctp        libusrsctp (SCTP over a caller-supplied transport)
#   libjpeg-turbo  libturbojpeg (the TurboJPEG API), SIMD through nasm
#   libpng         libpng16, against the static zlib of libz-mingw-w64-dev
#
# The version is the newest one apt lists for the source package that the
# mirror can serve. Each library lands in a cache entry outside the clone,
# keyed by architecture and source version:
#   ~/.cache/vantral/windows-deps/<arch>/<name>-<version>/{include,lib}
# and <arch>/<name> links to the entry in use; cmake/dependencies.cmake reads
# those links for the windows-x64 (x86_64) and windows-x86 (i686) presets.
# An entry counts only when its stamp (written last) names the same source
# version, compiler and build recipe; any other entry is removed and built
# again from scratch. With a warm cache the script only checks the stamps.
#
# Runs as root (or through sudo) on Debian 12, also from CI without a terminal:
# installs the Debian packages it needs and, when no deb-src entry for bookworm
# main exists, adds one mirroring the machine's deb entries.
#   bash scripts/build-windows-deps.sh [x86_64|i686]...   (default: both)
set -euo pipefail

cache="${HOME:?}/.cache/vantral/windows-deps"
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)
for a in "${archs[@]}"; do
  case "$a" in x86_64 | i686) ;; *) echo "usage: $0 [x86_64|i686]..." >&2; exit 2 ;; esac
done

# source package : name of the cache entry
sources=(openssl:openssl libusrsctp:usrsctp libjpeg-turbo:libjpeg-turbo libpng1.6:libpng)
tools=(dpkg-dev patch make perl xz-utils cmake ninja-build nasm libz-mingw-w64-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686)

say() { printf 'windows-deps: %s\n' "$*"; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y "$@" </dev/null; }

# --- Debian packages and source entries ------------------------------------

missing=()
while read -r pkg status; do
  [ "$status" = "installed" ] || missing+=("$pkg")
done < <(for p in "${tools[@]}"; do
  printf '%s %s\n' "$p" "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || echo none)"
done)

# Whether some deb-src entry (one-line or deb822) covers bookworm main.
has_bookworm_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -Eqs '^[[:space:]]*deb-src[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+bookworm[[:space:]]+(.*[[:space:]])?main([[:space:]]|$)' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; found = 1 }
      /(^|\n)Types:([ \t]+[^ \t\n]+)*[ \t]+deb-src([ \t]|\n|$)/ &&
      /(^|\n)Suites:([ \t]+[^ \t\n]+)*[ \t]+bookworm([ \t]|\n|$)/ &&
      /(^|\n)Components:([ \t]+[^ \t\n]+)*[ \t]+main([ \t]|\n|$)/ &&
      !/(^|\n)Enabled:[ \t]*[Nn]o/ { found = 0 }
      END { exit found }' "$f" && return 0
  done
  return 1
}

# deb-src twins of the machine's bookworm deb entries (same mirror and keys).
add_bookworm_src() {
  local f list="" deb822=""
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    list+="$(sed -nE 's/^[[:space:]]*deb([[:space:]]+.*[[:space:]]bookworm(-[a-z]+)?[[:space:]].*)$/deb-src\1/p' "$f")"$'\n'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    deb822+="$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Types:([ \t]+[^ \t\n]+)*[ \t]+deb([ \t]|\n|$)/ &&
      /(^|\n)Suites:[^\n]*bookworm/ && !/(^|\n)Enabled:[ \t]*[Nn]o/ {
        sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f")"$'\n'
  done
  if [ -n "${deb822//[[:space:]]/}" ]; then
    say "adding /etc/apt/sources.list.d/vantral-bookworm-src.sources"
    printf '%s' "$deb822" | $sudo tee /etc/apt/sources.list.d/vantral-bookworm-src.sources >/dev/null
  fi
  if [ -n "${list//[[:space:]]/}" ]; then
    say "adding /etc/apt/sources.list.d/vantral-bookworm-src.list"
    printf '%s' "$list" | $sudo tee /etc/apt/sources.list.d/vantral-bookworm-src.list >/dev/null
  fi
  if [ -z "${deb822//[[:space:]]/}${list//[[:space:]]/}" ]; then
    echo "windows-deps: no deb entry for bookworm to mirror as deb-src" >&2
    exit 1
  fi
}

updated=0
if ! has_bookworm_src; then
  add_bookworm_src
  say "apt-get update"
  apt_get update >/dev/null
  updated=1
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ $updated -eq 0 ]; then say "apt-get update"; apt_get update >/dev/null; updated=1; fi
  say "installing ${missing[*]}"
  apt_get install --no-install-recommends "${missing[@]}" >/dev/null
fi

# The source versions apt lists for a package, newest first (full versions,
# with any epoch). A mirror may list a version it cannot serve yet: the loop
# below then falls back to the next one.
versions_of() { # <source package>
  local v sorted=() i j
  while read -r v; do
    sorted+=("$v")
    for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
      j=$((i - 1))
      dpkg --compare-versions "${sorted[i]}" gt "${sorted[j]}" || break
      v="${sorted[i]}" sorted[i]="${sorted[j]}" sorted[j]="$v"
    done
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}
if [ $updated -eq 0 ] && [ -z "$(versions_of openssl)" ]; then
  say "apt-get update (no source lists yet)"
  apt_get update >/dev/null
fi
declare -A versions
for s in "${sources[@]}"; do
  src="${s%%:*}"
  versions[$src]="$(versions_of "$src")"
  if [ -z "${versions[$src]}" ]; then
    echo "windows-deps: apt lists no source package $src" >&2
    exit 1
  fi
done

# --- the cache --------------------------------------------------------------

mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "waiting for another build of the cache"
  flock 9
fi

# The recipe of one library: its build function (with the CMake helpers for
# the CMake-built ones) and the tools' versions. A change of any of them
# rebuilds the entry.
recipe_digest() { # <name> <triplet>
  { declare -f "build_${1//-/_}"
    [ "$1" = openssl ] || declare -f write_toolchain
    [ "$1" = openssl ] || [ "$1" = libjpeg-turbo ] || declare -f cmake_build
    "$2-gcc-posix" --version | head -1
    [ "$1" != libjpeg-turbo ] || nasm -v; } | sha256sum | cut -c1-16
}

write_toolchain() { # <file> <arch> <triplet>
  local processor="$2"
  [ "$2" = i686 ] && processor=x86
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $3-gcc-posix)
set(CMAKE_CXX_COMPILER $3-g++-posix)
set(CMAKE_RC_COMPILER $3-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$3)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

cmake_build() { # <source dir> <build dir> <prefix> <arch> <triplet> [cmake options...]
  local srcdir="$1" bdir="$2" prefix="$3" arch="$4" triplet="$5"
  shift 5
  mkdir -p "$bdir"
  cd "$bdir" # (in the build's subshell)
  write_toolchain "$bdir/toolchain.cmake" "$arch" "$triplet"
  cmake -S "$srcdir" -B "$bdir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$bdir/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$bdir" -j2
  cmake --install "$bdir"
  # Nothing may land outside the entry (libjpeg-turbo reads a relative LIBDIR
  # against the working directory, hence the absolute ones above).
  if awk -v p="$prefix/" 'index($0, p) != 1 { print "installed outside the entry: " $0; bad = 1 }
      END { exit !bad }' "$bdir/install_manifest.txt" >&2; then
    return 1
  fi
}

build_openssl() { # <source dir> <build dir> <prefix> <arch> <triplet>
  local target=mingw64
  [ "$4" = i686 ] && target=mingw
  # Debian's pic.patch makes the 32-bit x86 assembler code position-independent
  # the ELF way (GOT relocations), which COFF objects cannot represent: it is
  # the one Debian patch taken back out for Windows (it touches 32-bit x86 only).
  patch -R -p1 -d "$1" <"$1/debian/patches/pic.patch"
  mkdir -p "$2"
  # Only what DTLS 1.2 (ECDHE, ECDSA, AES-GCM/CBC, ChaCha20-Poly1305), the
  # certificates (EC keys, X.509, SHA-256) and STUN/TURN (HMAC-SHA1, MD5)
  # need: the algorithms and protocols that none of them use are left out,
  # and -O2 instead of -O3; together about a third less compiling.
  (cd "$2" && "$1/Configure" "$target" no-shared no-tests no-engine no-legacy no-module no-dso \
    no-aria no-bf no-blake2 no-camellia no-cast no-des no-dh no-dsa no-ec2m no-idea no-md4 no-mdc2 \
    no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 \
    no-whirlpool no-srp no-gost no-cms no-cmp no-ct no-ocsp no-ts no-rfc3779 no-comp no-ui-console \
    no-ssl3 no-tls1 no-tls1_1 no-dtls1 no-nextprotoneg \
    --cross-compile-prefix="$5-" CC=gcc-posix CXX=g++-posix --prefix="$3" --libdir=lib -O2)
  # The library looks for its configuration (openssl.cnf) and loadable modules
  # in directories fixed at build time. The install prefix is a Linux path,
  # which Windows would read as C:\root\... (a folder any user may create), so
  # these point at the admin-only Windows defaults instead.
  make -C "$2" -j2 build_libs \
    OPENSSLDIR="C:/Program Files/Common Files/SSL" \
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3" \
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules"
  # Headers, libssl.a, libcrypto.a and the .pc files (whose Libs.private
  # name the Windows libraries a static libcrypto needs).
  make -C "$2" install_dev
}

build_usrsctp() {
  cmake_build "$@" -Dsctp_build_programs=OFF -Dsctp_werror=OFF -Dsctp_build_shared_lib=OFF
}

build_libjpeg_turbo() { # <source dir> <build dir> <prefix> <arch> <triplet>
  # The client links the TurboJPEG API only: its static library is built
  # alone (the libjpeg library compiles the same sources again, and the
  # programs link that) and installed by hand with its one header.
  mkdir -p "$2" "$3/lib" "$3/include"
  write_toolchain "$2/toolchain.cmake" "$4" "$5"
  # (Its configuring needs an absolute install prefix, though nothing is installed.)
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$2/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$3" -DCMAKE_INSTALL_LIBDIR="$3/lib" -DCMAKE_INSTALL_INCLUDEDIR="$3/include" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JPEG8=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  cmake --build "$2" -j2 --target turbojpeg-static
  cp "$2/libturbojpeg.a" "$3/lib/"
  cp "$1/turbojpeg.h" "$3/include/"
}

build_libpng() {
  cmake_build "$@" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_INCLUDE_DIR="/usr/$5/include" -DZLIB_LIBRARY="/usr/$5/lib/libz.a"
}

# Fetches a source package version once (apt-get source --download-only) into
# $cache/sources/<package>-<version>. A version the mirror cannot serve is
# marked and not asked for again for a day.
fetch_source() { # <source package> <full version> <directory>
  local dir="$3"
  [ -f "$dir/.complete" ] && return 0
  if [ -f "$dir/.unavailable" ] && [ -n "$(find "$dir/.unavailable" -mmin -1440)" ]; then
    return 1
  fi
  say "fetching source package $1 $2"
  rm -rf "$dir"
  mkdir -p "$dir"
  if (cd "$dir" && apt-get source --download-only --only-source -qq "$1=$2" </dev/null >/dev/null 2>.fetch.log); then
    touch "$dir/.complete"
    return 0
  fi
  grep -v 'unsandboxed as root' "$dir/.fetch.log" | sed 's/^/  /' >&2
  say "source package $1 $2 is not available; trying an older one"
  touch "$dir/.unavailable"
  return 1
}

# Builds (or finds in the cache) every library of one architecture and writes
# how many it built to $cache/.built-<arch>. Both architectures run at once:
# their serial phases (configuring, generating headers, installing) overlap.
build_arch() { # <arch>
  local arch="$1" triplet="$1-w64-mingw32" s src name recipe done_one full ver entry stamp want sdir work log t0 rc
  local built=0
  for s in "${sources[@]}"; do
    src="${s%%:*}" name="${s#*:}"
    recipe="$(recipe_digest "$name" "$triplet")"
    done_one=0
    while read -r full; do
      ver="${full#*:}" # file and folder names carry no epoch
      entry="$cache/$arch/$name-$ver"
      stamp="$entry/vantral-stamp"
      want="package=$src version=$full arch=$arch recipe=$recipe"
      if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        ln -sfn "$name-$ver" "$cache/$arch/$name"
        done_one=1
        break
      fi
      sdir="$cache/sources/$src-$ver"
      # Both architectures fetch from one place: one fetch at a time.
      if ! (flock 8; fetch_source "$src" "$full" "$sdir") 8>"$cache/.fetch-lock"; then
        continue
      fi
      work="$cache/work/$arch-$name"
      log="$cache/logs/$arch-$name.log"
      say "building $name $full for $arch (log: $log)"
      t0=$SECONDS
      rm -rf "$entry" "$work"
      mkdir -p "$work" "$entry" "$(dirname "$log")"
      # Not in a condition, so that errexit holds inside the subshell.
      set +e
      (
        set -e
        dpkg-source -x "$sdir/${src}_$ver.dsc" "$work/src"
        "build_${name//-/_}" "$work/src" "$work/build" "$entry" "$arch" "$triplet"
      ) >"$log" 2>&1 </dev/null
      rc=$?
      set -e
      if [ $rc -ne 0 ]; then
        tail -n 25 "$log" | cut -c1-240 >&2
        echo "windows-deps: building $name for $arch failed; the whole log: $log" >&2
        return 1
      fi
      printf '%s\n' "$want" >"$stamp"
      ln -sfn "$name-$ver" "$cache/$arch/$name"
      rm -rf "$work"
      built=$((built + 1))
      say "built $name $full for $arch in $((SECONDS - t0)) s"
      done_one=1
      break
    done <<<"${versions[$src]}"
    if [ $done_one -eq 0 ]; then
      echo "windows-deps: no version of source package $src could be fetched" >&2
      return 1
    fi
  done
  echo "$built" >"$cache/.built-$arch"
}

start_all=$SECONDS
pids=()
for arch in "${archs[@]}"; do
  mkdir -p "$cache/$arch"
  rm -f "$cache/.built-$arch"
  build_arch "$arch" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
[ $failed -eq 0 ] || exit 1
built=0
for arch in "${archs[@]}"; do
  built=$((built + $(cat "$cache/.built-$arch")))
  rm -f "$cache/.built-$arch"
done

if [ $built -eq 0 ]; then
  say "cache up to date ($cache: ${archs[*]})"
else
  say "built $built libraries in $((SECONDS - start_all)) s ($cache)"
fi
