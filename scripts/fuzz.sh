#!/usr/bin/env bash
# Builds a libFuzzer target with clang and runs it for a while.
#
#   scripts/fuzz.sh [seconds] [target]     (defaults: 60 s, from_packet)
#
# The build lives in $OSTREL_FUZZ_BUILD (default /tmp/ostrel-fuzz). Every
# library is instrumented for coverage too, not only the fuzz target, so the
# fuzzer sees into the code under test. The checked-in seeds in
# fuzz/corpus/<target>/ are read but never written: new inputs go to a working
# corpus in the build directory, and crashes to $OSTREL_FUZZ_BUILD/artifacts/.
set -euo pipefail

seconds="${1:-60}"
target="${2:-from_packet}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSTREL_FUZZ_BUILD:-/tmp/ostrel-fuzz}"
jobs="${OSTREL_JOBS:-2}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF >/dev/null
ninja -C "$build" -j"$jobs" "fuzz_${target}"

work="$build/corpus/$target"
mkdir -p "$work" "$build/artifacts"
seeds="$root/fuzz/corpus/$target"
[[ -d "$seeds" ]] || seeds=""

echo "[fuzz] running fuzz_${target} for ${seconds} s"
"$build/fuzz/fuzz_${target}" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$work" ${seeds:+"$seeds"}
