#!/usr/bin/env bash
# Builds the libFuzzer targets of the wire codecs, the WebSocket reader and the
# WebRTC parsers (STUN, SDP, data-channel open) with clang and runs each for
# a while, starting from the seed corpus in tests/fuzz/corpus/<name>/ and
# growing the working corpus in build/fuzz/corpus-<name>/.
#
#   tools/fuzz.sh [seconds per target, default 10]
#   tools/fuzz.sh --build      (only builds the targets)
#
# Exits non-zero when a target fails; the failing input is kept as
# build/fuzz/<target>-crash-<hash> (or -leak-, -timeout-, -oom-).
set -euo pipefail

seconds="${1:-10}"
if [ "$seconds" != --build ] && { [[ ! "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); }; then
  echo "usage: $0 [seconds per target] | --build" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"

# Every library is instrumented for coverage and the sanitizers; the targets
# add the fuzzer's driver. libstdc++ 12 offers <expected> only above a
# concepts level that clang 16 does not announce, although it implements what
# the header needs.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
flags+=" -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVANTRAL_TESTS=OFF -DVANTRAL_BENCH=OFF -DVANTRAL_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=$flags"
cmake --build "$build" --target message_fuzz mux_fuzz websocket_fuzz stun_fuzz sdp_fuzz dcep_fuzz
[ "$seconds" != --build ] || exit 0

# Inputs up to a little above the largest mux frame (32 + 16384 bytes).
for name in message mux websocket stun sdp dcep; do
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  echo "== ${name}_fuzz: ${seconds}s"
  "$build/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=16500 -print_final_stats=1 \
    -artifact_prefix="$build/${name}_fuzz-" "$corpus" "$root/tests/fuzz/corpus/$name"
done
