#!/usr/bin/env bash
# Installs the Debian packages the program needs, and only those that are missing: apt-get runs
# only when something is absent (through sudo when not root).
#   scripts/install-deps.sh run   what building and running the program needs (make run)
#   scripts/install-deps.sh all   that, and the test and benchmark tools (make test, make bench)
set -euo pipefail

profile=${1:-all}
run_packages=(
  build-essential cmake ninja-build pkg-config
  libcpp-httplib-dev nlohmann-json3-dev libmd4c-dev libicu-dev uuid-dev libsqlite3-dev
  nodejs
)
# The sanitizer and fuzzing builds (clang), the lint (clang-tidy), the test and benchmark
# libraries, the browser the page's tests drive, the load tools, and ripgrep (the floor the
# context search is measured against).
tool_packages=(
  clang clang-tidy libclang-rt-14-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  chromium wrk curl ripgrep
)
case "$profile" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${tool_packages[@]}") ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm may come from another source than Debian (npm is then bundled with node).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]+"${missing[@]}"}"; do [[ "$p" != nodejs ]] && kept+=("$p"); done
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
