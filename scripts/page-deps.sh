#!/usr/bin/env bash
# Installs the npm packages that the build embeds into the program (the
# labels' QR code generator, served beside the labels' document), exactly as
# the lock file says, when node_modules lacks them or is older than the lock
# file. The browser tests' packages come with them (npm ci installs all).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f node_modules/qrcode-generator/dist/qrcode.mjs ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  command -v npm >/dev/null 2>&1 || {
    echo "page-deps: npm is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
  npm ci --no-audit --no-fund --loglevel=error
fi
