#!/usr/bin/env bash
# Checks the installed routelark package: its files, and an MCP session
# through /usr/bin/routelark against a scratch Caddy on loopback, over TCP and
# over a unix socket. Run after
#   make deb && apt-get install -y ./build/routelark_*.deb
set -euo pipefail

bin=/usr/bin/routelark
fail() {
  echo "check-deb: FAIL: $*" >&2
  exit 1
}
ok() { echo "check-deb: ok: $*"; }

version=$(dpkg-query -W -f='${Version}' routelark) || fail "routelark is not installed"
[ "$($bin --version)" = "routelark $version" ] || fail "--version says $($bin --version), package $version"
ok "routelark $version installed, --version agrees"
help=$($bin --help)
[ "$($bin -h)" = "$help" ] || fail "-h differs from --help"
for v in CADDY_HOST CADDY_CLIENT_CERT CADDY_CLIENT_KEY CADDY_CA_CERT REVIEW_DOMAIN \
  ROUTELARK_READ_ONLY ROUTELARK_TOOLS PATH TMPDIR; do
  grep -q "$v" <<<"$help" || fail "--help names no $v"
  zcat /usr/share/man/man1/routelark.1.gz | grep -q "^\.B $v" || fail "the man page names no $v"
done
ok "-h, --help and the man page list every variable"
file -L "$bin" | grep -q ', stripped' || fail "$bin is not stripped: $(file -L "$bin")"
ok "$bin is stripped ($(stat -c %s "$bin") bytes)"
zcat /usr/share/man/man1/routelark.1.gz | grep -q '^\.TH ROUTELARK 1' || fail "no man page"
grep -q 'Apache License, Version 2.0' /usr/share/doc/routelark/copyright || fail "no copyright file"
zcat /usr/share/doc/routelark/README.md.gz | grep -q '^## Start in three steps' || fail "no README"
zcat /usr/share/man/man1/routelark.1.gz | grep -q 'README.md.gz' || fail "the man page does not point to the README"
ok "man page, README and copyright file installed"
[ "$(dpkg-query -W -f='${Recommends}' routelark)" = caddy ] || fail "does not recommend caddy"
command -v caddy >/dev/null || fail "caddy (recommended) is not installed"

# A scratch Caddy with its admin API and one HTTP server on free loopback
# ports, and an upstream for the session's new site (a second, admin-less
# Caddy serving a file).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
admin=$(free_port) http=$(free_port) up=$(free_port)
config() {
  cat <<JSON
{"admin":{"listen":"$1"},"apps":{"http":{"http_port":$http,"servers":{
 "srv0":{"listen":["127.0.0.1:$http"],"automatic_https":{"disable":true}}}}}}
JSON
}
config "127.0.0.1:$admin" >"$scratch/caddy.json"
HOME=$scratch XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
  caddy run --config "$scratch/caddy.json" >"$scratch/caddy.log" 2>&1 &
pids+=($!)
mkdir "$scratch/www"
echo "hello from the upstream" >"$scratch/www/index.html"
HOME=$scratch caddy file-server --listen "127.0.0.1:$up" --root "$scratch/www" \
  >"$scratch/upstream.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$admin/config/" >/dev/null && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$admin/config/" >/dev/null || fail "Caddy did not start: $(cat "$scratch/caddy.log")"
ok "scratch Caddy $(caddy version | cut -d' ' -f1) up, admin API on 127.0.0.1:$admin"

call() { printf '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}}\n' "$@"; }
session() {
  {
    echo '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"check-deb","version":"1"}}}'
    echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    cat
  } | CADDY_HOST=$1 $bin
}
expect() { grep -qF -- "$2" <<<"$1" || fail "expected $2 in: $1"; }

out=$(
  {
    echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
    call 2 add_site "{\"domain\":\"shop.test\",\"upstream\":\"127.0.0.1:$up\"}"
    call 3 list_sites '{}'
    call 4 caddy_status '{}'
  } | session "127.0.0.1:$admin"
)
echo "$out"
expect "$out" '"serverInfo":{"name":"routelark","version":"'"$version"'"}'
expect "$out" '"name":"stop_caddy"'
expect "$out" "Added shop.test"
expect "$out" 'Caddy running (1 sites configured)'
[ "$(grep -c . <<<"$out")" = 5 ] || fail "one reply per request expected"
ok "MCP session over TCP: initialize, tools/list, add_site, list_sites, caddy_status"
got=$(curl -fs -H 'Host: shop.test' "http://127.0.0.1:$http/")
[ "$got" = "hello from the upstream" ] || fail "traffic through Caddy: $got"
ok "the new site answers through Caddy: $got"

# Read-only: seven tools listed, a writing one refused, Caddy untouched.
out=$(
  {
    echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
    call 2 remove_site '{"domain":"shop.test"}'
  } | ROUTELARK_READ_ONLY=1 session "127.0.0.1:$admin"
)
[ "$(grep -o '"name":"[a-z_]*"' <<<"$out" | grep -vc '"name":"routelark"')" = 7 ] ||
  fail "read-only lists other than seven tools: $out"
expect "$out" 'remove_site is not available: routelark runs read-only (ROUTELARK_READ_ONLY)'
got=$(curl -fs -H 'Host: shop.test' "http://127.0.0.1:$http/")
[ "$got" = "hello from the upstream" ] || fail "read-only remove_site changed Caddy: $got"
if ROUTELARK_TOOLS=list_sites,lst_sites $bin </dev/null 2>"$scratch/err"; then
  fail "an unknown name in ROUTELARK_TOOLS was accepted"
else
  [ $? = 2 ] || fail "an unknown name in ROUTELARK_TOOLS: status other than 2"
fi
expect "$(cat "$scratch/err")" "ROUTELARK_TOOLS names an unknown tool: lst_sites"
ok "read-only mode: seven tools, remove_site refused, the site still answers; a typo stops the start"

# The same Caddy, its admin API moved to a unix socket.
sock=$scratch/admin.sock
curl -fs -X PATCH -H 'Content-Type: application/json' --data-binary "\"unix/$sock\"" \
  "http://127.0.0.1:$admin/config/admin/listen" || fail "cannot move the admin API"
for _ in $(seq 50); do
  [ -S "$sock" ] && break
  sleep 0.1
done
out=$(call 5 list_sites '{}' | session "unix/$sock")
expect "$out" 'shop.test'
ok "MCP session over the unix socket unix/$sock: list_sites sees shop.test"
echo "check-deb: all checks passed"
