#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test
# suite under CTest. CTest's summary is the last thing printed.
#   scripts/test.sh              the normal build (build/)
#   scripts/test.sh --sanitize   unit tests under AddressSanitizer and
#                                UndefinedBehaviorSanitizer (build-asan/, g++)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"

if [[ "${1:-}" == "--sanitize" ]]; then
  BUILD="$ROOT/build-asan"
  "$ROOT/scripts/build.sh" "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON \
    -DOSTREL_BENCH=OFF
  cd "$BUILD"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  exec ctest --output-on-failure -L unit -j"$(nproc)"
fi

BUILD="$ROOT/build"
"$ROOT/scripts/build.sh" "$BUILD"
cd "$BUILD"
exec ctest --output-on-failure -j"$(nproc)"
