#!/usr/bin/env bash
# Installs what building and testing routelark needs, and only what is
# missing: Debian packages with apt-get, the MCP SDK client with npm ci (its
# versions pinned by the lock file). Safe to run again.
set -euo pipefail

cd "$(dirname "$0")/.."

packages=(
  g++ make cmake ninja-build pkg-config
  libcurl4-openssl-dev libre2-dev libcrypt-dev
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev
  caddy nodejs npm ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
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
