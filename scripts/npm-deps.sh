#!/usr/bin/env bash
# Installs the page's browser libraries and the browser-test driver from the committed lock
# file, only when node_modules is missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f package-lock.json ]] || exit 0
if [[ -d node_modules && node_modules/.package-lock.json -nt package-lock.json ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
