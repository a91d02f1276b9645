#!/usr/bin/env bash
# Installs what the build needs, builds, and runs ostrel-companion with the
# given arguments:   scripts/run.sh [ostrel-companion options]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" "$ROOT/build" >&2
exec "$ROOT/build/ostrel-companion" "$@"
