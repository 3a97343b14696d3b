#!/usr/bin/env bash
# Installs everything the native build and its tests need, from Debian's
# packages and the npm registry. Idempotent: when everything is there it only
# looks, which takes a second.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config git
  libboost1.81-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  chromium          # browser tests, in both engines
  firefox-esr
  # the tests on a real USB serial driver, in a guest (tests/usb)
  qemu-system-x86 linux-image-amd64 busybox-static cpio
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

scripts/install-packages.sh "${packages[@]}"

# The npm packages, exactly as the lock file says: the labels' QR code
# generator, which the build embeds, and the browser tests' (two
# playwright-core versions: the README's browser-test section says why).
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/playwright-core-firefox-esr ] ||
   [ ! -d node_modules/qrcode-generator ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
