#!/usr/bin/env bash
# Runs one browser test file with Node, after making sure Chromium and the
# locked playwright-core package are present (a fresh machine gets them here).
#   tests/browser/run.sh BUILD_DIR controller.test.mjs     a Playwright test
#   tests/browser/run.sh BUILD_DIR --test logic.test.mjs   node:test unit tests
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?usage: run.sh BUILD_DIR [--test] FILE}
shift

if [[ ! -x /usr/bin/chromium ]] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then
    "$HERE/../../scripts/install-deps.sh"
  else
    echo "browser tests need chromium, node and npm: run scripts/install-deps.sh as root" >&2
    exit 1
  fi
fi

# npm ci only when node_modules does not already hold the locked version, so
# a machine without the registry can run the tests once installed. One
# install at a time: CTest may start several browser tests together.
locked=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$HERE/package-lock.json")
(
  flock 9
  have=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("") }' \
    "$HERE/node_modules/playwright-core/package.json")
  if [[ "$have" != "$locked" ]]; then
    (cd "$HERE" && npm ci --no-audit --no-fund --loglevel=error)
  fi
) 9>"${TMPDIR:-/tmp}/ostrel-browser-npm.lock"

cd "$HERE"
if [[ "${1:-}" == "--test" ]]; then
  exec node --test "$HERE/$2"
fi
exec node "$HERE/$1" "$BUILD"
