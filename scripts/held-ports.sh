#!/usr/bin/env bash
# Runs the integration and end-to-end tests the way they meet a machine that
# already serves the web: listeners hold :80 and :443 (as Debian's caddy
# service does) and a Caddy admin API holds 127.0.0.1:2019. A port something
# else already holds is left to it; one this user may not bind (below 1024
# without root) is skipped, and said so. The tests must pass all the same,
# and none may change the configuration of the Caddy on 2019.
#
#   held-ports.sh [BUILD] [JOBS]     after make test (BUILD defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
jobs=${2:-$(nproc)}
[ -f "$build/CTestTestfile.cmake" ] || {
  echo "held-ports: no tests in $build: run make test first" >&2
  exit 2
}
command -v caddy >/dev/null || {
  echo "held-ports: no caddy on PATH (scripts/install-deps.sh test installs it)" >&2
  exit 2
}

# shellcheck source=scratch.sh
. scripts/scratch.sh
held=()

# Whether something accepts connections on 127.0.0.1:PORT.
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts COMMAND… in the background to hold PORT (named WHAT) and waits until
# the port answers, or the command gave up.
hold() {
  local port=$1 what=$2 log=$scratch/hold-$1.log
  shift 2
  if answers "$port"; then
    echo "held-ports: $what is already held on this machine"
    held+=("$port")
    return
  fi
  HOME=$scratch XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
    "$@" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    if answers "$port"; then
      pids+=("$pid") held+=("$port")
      echo "held-ports: holding $what"
      return
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  echo "held-ports: cannot hold $what, skipped: $(grep -o 'bind: [^"]*' "$log" | head -n 1)"
}

mkdir -p "$scratch/www"
echo "held by held-ports.sh" >"$scratch/www/index.html"
hold 80 ":80" caddy file-server --listen :80 --root "$scratch/www"
hold 443 ":443" caddy file-server --listen :443 --root "$scratch/www"
echo '{"admin":{"listen":"127.0.0.1:2019"}}' >"$scratch/admin.json"
hold 2019 "a Caddy admin API on 127.0.0.1:2019" caddy run --config "$scratch/admin.json"
autosave=$scratch/config/caddy/autosave.json
before=$(cat "$autosave" 2>/dev/null || true)

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -L 'integration|e2e') || status=$?
after=$(cat "$autosave" 2>/dev/null || true)
if [ "$before" != "$after" ]; then
  echo "held-ports: FAIL: a test changed the configuration of the Caddy on 127.0.0.1:2019: $after" >&2
  status=1
fi
for p in "${held[@]}"; do
  answers "$p" || {
    echo "held-ports: FAIL: nothing answers on port $p any more: did a test stop what held it?" >&2
    status=1
  }
done
if [ "$status" = 0 ]; then
  echo "held-ports: the integration and end-to-end tests pass beside the held ports"
fi
exit "$status"
