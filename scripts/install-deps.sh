#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the page need, and only those that are
# missing: apt-get runs only when something is absent (through sudo when not root).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libcpp-httplib-dev nlohmann-json3-dev libmd4c-dev libicu-dev uuid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs chromium wrk curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm may come from another source than Debian (npm is then bundled with node).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do [[ "$p" != nodejs ]] && kept+=("$p"); done
  missing=("${kept[@]+"${kept[@]}"}")
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
