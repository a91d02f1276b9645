#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# non-interactive: packages already installed are skipped, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config
  libboost1.81-dev rapidjson-dev libcli11-dev libqrcodegencpp-dev
  libplist-dev libplist++-dev libsodium-dev libcurl4-openssl-dev libfmt-dev
  # tests, benchmarks, fuzzing and sanitizers
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  # real peers used by the tests
  zbar-tools librsvg2-bin python3 python3-pytest python3-websockets curl
  # the uinput VM runner
  qemu-system-x86 xz-utils
  # browser tests (tests/browser): Chromium driven by Node's playwright-core
  chromium nodejs
  # mDNS peers across network namespaces (tests/netns)
  python3-zeroconf avahi-daemon avahi-utils dbus iproute2
)
# Debian's nodejs comes without npm; a Node.js from elsewhere (NodeSource)
# already has it and conflicts with Debian's npm package, so ask only when
# there is no npm at all.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
# the update check's trusted roots (libcurl only recommends them), and the
# openssl tool that makes the test HTTPS servers' certificates
PACKAGES+=(ca-certificates openssl)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "[setup] all packages present"
fi
