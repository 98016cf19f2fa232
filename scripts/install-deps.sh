#!/usr/bin/env bash
# Installs what routelark needs, and only what is missing:
#
#   install-deps.sh build   compiler, CMake, Ninja and the libcurl, RE2 and
#                           libxcrypt development packages (the default)
#   install-deps.sh test    the build set, plus GoogleTest, cpp-httplib, Caddy,
#                           openssl (test certificates),
#                           Node.js with npm, and the MCP SDK client (npm ci,
#                           its versions pinned by the lock file)
#   install-deps.sh deb     the build set, plus the tools that make the package
#
# Debian packages come from apt-get, which prints a line per step. Safe to run
# again.
set -euo pipefail

cd "$(dirname "$0")/.."

set_name=${1:-build}
build=(g++ make cmake ninja-build pkg-config ca-certificates
  libcurl4-openssl-dev libre2-dev libcrypt-dev)
case $set_name in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" googletest libgtest-dev libgmock-dev libcpp-httplib-dev openssl) ;;
  deb) packages=("${build[@]}" dpkg-dev file) ;;
  lint) packages=("${build[@]}" clang-format clang-tidy) ;;
  *)
    echo "usage: $0 [build|test|deb|lint]" >&2
    exit 2
    ;;
esac
# Commands that may come from elsewhere (a Node.js with its own npm).
commands=()
if [ "$set_name" = test ]; then
  commands=(caddy:caddy node:nodejs npm:npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
for entry in "${commands[@]}"; do
  if ! command -v "${entry%%:*}" >/dev/null 2>&1; then
    missing+=("${entry#*:}")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps ($set_name): installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  # Without a terminal apt-get prints one line per download, unpack and
  # set-up, so a long install is never silent.
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${missing[@]}"
  echo "install-deps ($set_name): done"
fi

if [ "$set_name" = test ]; then
  # The end-to-end client; reinstalled only when the lock file changed.
  e2e=tests/e2e
  stamp=$e2e/node_modules/.routelark-lock
  if [ ! -f "$stamp" ] || ! cmp -s "$e2e/package-lock.json" "$stamp"; then
    echo "install-deps (test): npm ci in $e2e"
    (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$e2e/package-lock.json" "$stamp"
  fi
fi
