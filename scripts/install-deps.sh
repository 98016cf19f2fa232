#!/usr/bin/env bash
# Installs what building and testing routelark needs, and only what is
# missing: Debian packages with apt-get, the MCP SDK client with npm ci (its
# versions pinned by the lock file). Safe to run again.
set -euo pipefail

cd "$(dirname "$0")/.."

# Libraries and tools checked by package name...
packages=(
  g++ make cmake ninja-build pkg-config ca-certificates
  libcurl4-openssl-dev libre2-dev libcrypt-dev
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev
)
# ...and commands that may come from elsewhere (a Node.js with its own npm).
commands=(caddy:caddy node:nodejs npm:npm clang-format:clang-format
  clang-tidy:clang-tidy)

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
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# The end-to-end client; reinstalled only when the lock file changed.
e2e=tests/e2e
stamp=$e2e/node_modules/.routelark-lock
if [ ! -f "$stamp" ] || ! cmp -s "$e2e/package-lock.json" "$stamp"; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$e2e/package-lock.json" "$stamp"
fi
