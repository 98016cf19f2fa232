#!/usr/bin/env bash
# The real-Caddy figures: starts Caddy ($CADDY_BIN, else caddy from PATH) on
# loopback ports with scratch HOME and XDG folders, loads SITES generated
# sites, then times CALLS update_upstream calls beside the same two admin
# exchanges done directly (GET /config/, PATCH of the server's routes), and
# export_config beside its GET.
#
#   bash bench/real_caddy.sh [BUILD_DIR] [SITES] [CALLS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sites=${2:-10000}
calls=${3:-5}
bench="$build/bench/call_bench"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
admin="127.0.0.1:$(free_port)"
listen="127.0.0.1:$(free_port)"
scratch=$(mktemp -d)
caddy_pid=""
cleanup() {
  if [ -n "$caddy_pid" ]; then
    kill "$caddy_pid" 2>/dev/null || true
    wait "$caddy_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/data" "$scratch/config"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"

printf '{"admin":{"listen":"%s"}}' "$admin" >"$scratch/boot.json"
"${CADDY_BIN:-caddy}" run --config "$scratch/boot.json" >"$scratch/caddy.log" 2>&1 &
caddy_pid=$!
for _ in $(seq 100); do
  curl -fs "http://$admin/config/" >/dev/null 2>&1 && break
  sleep 0.1
done

"$bench" --config "$sites" "$admin" "$listen" >"$scratch/config.json"
echo "loading $sites sites ($(stat -c %s "$scratch/config.json") bytes) into Caddy at $admin"
curl -fsS -X POST -H 'Content-Type: application/json' \
  --data-binary "@$scratch/config.json" "http://$admin/load"
"$bench" --caddy "$admin" "$sites" "$calls"
