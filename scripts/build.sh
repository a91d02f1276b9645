#!/usr/bin/env bash
# Configures and builds into a build directory (default: build/ in the
# checkout). Extra arguments go to CMake's configure step.
#   scripts/build.sh [BUILD_DIR] [-DOPTION=VALUE ...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
shift || true
cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@" >/dev/null
ninja -C "$BUILD" -j"$(nproc)"
