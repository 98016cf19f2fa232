#!/usr/bin/env bash
# Checks the installed routelark package: its files, and an MCP session
# through /usr/bin/routelark against a scratch Caddy on loopback, over TCP,
# over Caddy's remote admin (TLS with client certificates made here with
# openssl) and over a unix socket. Run after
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
zcat /usr/share/doc/routelark/README.md.gz | grep -q "^## Start$" || fail "no README"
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
# shellcheck source=scratch.sh
. "$(dirname "$0")/scratch.sh"
admin=$(free_port) http=$(free_port) up=$(free_port) remote=$(free_port)
# Client certificates for the remote admin: one admitted fully, one for reads
# of /config/ only, one Caddy does not know. Caddy lists a certificate as the
# base64 of its DER.
tls=$scratch/tls
mkdir "$tls"
client_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$1" -keyout "$tls/$1.key" -out "$tls/$1.crt" 2>"$tls/$1.log" ||
    fail "openssl: $(cat "$tls/$1.log")"
  openssl x509 -in "$tls/$1.crt" -outform DER | base64 -w0
}
admitted=$(client_cert routelark) reader=$(client_cert reader)
client_cert stranger >/dev/null
# The admin certificate comes from Caddy's own CA, which must stay out of
# every trust store: routelark alone is given its root.
cat >"$scratch/caddy.json" <<JSON
{"admin":{"listen":"127.0.0.1:$admin",
 "identity":{"identifiers":["127.0.0.1"],"issuers":[{"module":"internal"}]},
 "remote":{"listen":"127.0.0.1:$remote","access_control":[
  {"public_keys":["$admitted"]},
  {"public_keys":["$reader"],"permissions":[{"paths":["/config/"],"methods":["GET"]}]}]}},
 "apps":{"pki":{"certificate_authorities":{"local":{"install_trust":false}}},
 "http":{"http_port":$http,"servers":{
 "srv0":{"listen":["127.0.0.1:$http"],"automatic_https":{"disable":true}}}}}}
JSON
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

# Read-only: the tools the man page names as changing nothing listed, a
# writing one refused, Caddy untouched.
out=$(
  {
    echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
    call 2 remove_site '{"domain":"shop.test"}'
  } | ROUTELARK_READ_ONLY=1 session "127.0.0.1:$admin"
)
read_only=$(zcat /usr/share/man/man1/routelark.1.gz | tr '\n' ' ' |
  grep -o 'tools that change nothing ([a-z_, ]*)' | grep -o '[a-z]*_[a-z_]*' | sort | tr '\n' ' ')
listed=$(grep -o '"name":"[a-z_]*"' <<<"$out" | grep -v '"name":"routelark"' |
  sed 's/"name":"//; s/"//' | sort | tr '\n' ' ')
[ -n "$read_only" ] && [ "$listed" = "$read_only" ] ||
  fail "read-only lists $listed, the man page names $read_only"
expect "$out" 'remove_site is not available: routelark runs read-only (ROUTELARK_READ_ONLY)'
got=$(curl -fs -H 'Host: shop.test' "http://127.0.0.1:$http/")
[ "$got" = "hello from the upstream" ] || fail "read-only remove_site changed Caddy: $got"
if ROUTELARK_TOOLS=list_sites,lst_sites $bin </dev/null 2>"$scratch/err"; then
  fail "an unknown name in ROUTELARK_TOOLS was accepted"
else
  [ $? = 2 ] || fail "an unknown name in ROUTELARK_TOOLS: status other than 2"
fi
expect "$(cat "$scratch/err")" "ROUTELARK_TOOLS names an unknown tool: lst_sites"
ok "read-only mode: the man page's read-only tools, remove_site refused, the site still answers; a typo stops the start"

# Caddy's remote admin over TLS.
root=$scratch/data/caddy/pki/authorities/local/root.crt
remote_host=https://127.0.0.1:$remote
for _ in $(seq 100); do
  [ -s "$root" ] && curl -fs --cacert "$root" --cert "$tls/routelark.crt" --key "$tls/routelark.key" \
    "$remote_host/config/" >/dev/null && break
  sleep 0.1
done
[ -s "$root" ] || fail "Caddy made no CA root: $(cat "$scratch/caddy.log")"
if grep -rqF -- "$(sed -n 2p "$root")" /etc/ssl/certs/ /usr/local/share/ca-certificates/ 2>/dev/null; then
  fail "Caddy's scratch CA reached the system's trust store"
fi
tls_session() {
  CADDY_CLIENT_CERT=${1:+$tls/$1.crt} CADDY_CLIENT_KEY=${1:+$tls/$1.key} CADDY_CA_CERT=$2 \
    session "$remote_host"
}
# The reply's text (or error message) of each call, one line each.
texts() {
  sed -nE 's/.*"(text|message)":"((\\.|[^"\\])*)".*/\2/p' <<<"$1" |
    sed -E 's/\\n$//; s/\\"/"/g; s/\\\\/\\/g'
}
out=$(
  {
    call 6 add_site "{\"domain\":\"tls.test\",\"upstream\":\"127.0.0.1:$up\"}"
    call 7 list_sites '{}'
    call 8 caddy_status '{}'
  } | tls_session routelark "$root"
)
echo "$out"
expect "$out" "Added tls.test"
expect "$out" 'tls.test'
expect "$out" 'Caddy running (2 sites configured)'
got=$(curl -fs -H 'Host: tls.test' "http://127.0.0.1:$http/")
[ "$got" = "hello from the upstream" ] || fail "traffic to the site added over TLS: $got"
ok "MCP session over the remote admin $remote_host with a client certificate: add_site, list_sites, caddy_status; tls.test answers"

# Each refusal: the text routelark gives, which the README quotes (with its
# example host and files), and Caddy untouched.
readme=$(zcat /usr/share/doc/routelark/README.md.gz)
manpage=$(zcat /usr/share/man/man1/routelark.1.gz)
flathelp=$(tr -s ' \n' '  ' <<<"$help")
refused() { # name, what must end the text, the text
  local name=$1 want=$2 got=$3
  [ "$(grep -c . <<<"$got")" = 1 ] || fail "$name: one refusal expected: $got"
  [[ $got == *"$want" ]] || fail "$name: expected the text to end in $want: $got"
  local doc=${want//"$remote_host"/https://caddy.example.com:2021} f
  for f in routelark stranger none; do
    doc=${doc//"$tls/$f.crt"//home/me/.config/routelark/client.crt}
  done
  grep -qF -- "$doc" <<<"$readme" || fail "$name: the README does not quote $doc"
  ok "$name: $got"
}
add_tls() { call 9 add_site '{"domain":"no.test","upstream":"127.0.0.1:9"}' | tls_session "$@"; }
need='(Caddy'"'"'s remote admin needs a client certificate: set CADDY_CLIENT_CERT and CADDY_CLIENT_KEY)'
refused "no client certificate" "$need" "$(texts "$(add_tls '' "$root")")"
refused "a certificate Caddy does not list" \
  "(is the client certificate $tls/stranger.crt one that Caddy's admin.remote access_control lists?)" \
  "$(texts "$(add_tls stranger "$root")")"
untrusted='(Caddy'"'"'s certificate is not trusted: set CADDY_CA_CERT to the root of the CA that issued it)'
refused "Caddy's certificate, the system's CAs only" "$untrusted" "$(texts "$(add_tls routelark '')")"
refused "a missing certificate file" \
  "CADDY_CLIENT_CERT: cannot read $tls/none.crt: No such file or directory" \
  "$(texts "$(call 9 add_site '{"domain":"no.test","upstream":"127.0.0.1:9"}' |
    CADDY_CLIENT_CERT=$tls/none.crt CADDY_CLIENT_KEY=$tls/routelark.key CADDY_CA_CERT=$root \
      session "$remote_host")")"
forbidden='API error 403: {"error":"not authorized to use this method"}'
refused "permissions: a write with a read-only certificate" "$forbidden" \
  "$(texts "$(add_tls reader "$root")")"
at='CADDY_HOST must not hold a user name or password ("@"): Caddy'"'"'s admin API takes none; use host:port, https://host:port with CADDY_CLIENT_CERT and CADDY_CLIENT_KEY, or unix//path'
refused "CADDY_HOST with @" "$at" \
  "$(texts "$(call 9 add_site '{"domain":"no.test","upstream":"127.0.0.1:9"}' | session "admin@127.0.0.1:$admin")")"
for t in "$need" "$untrusted" "$forbidden" "$at"; do
  grep -qF -- "$t" <<<"$flathelp" || fail "--help does not quote $t"
  grep -qF -- "$t" <<<"$manpage" || fail "the man page does not quote $t"
done
out=$(call 10 list_sites '{}' | tls_session reader "$root")
expect "$out" 'tls.test'
grep -q 'no.test' <<<"$out" && fail "a refused add_site reached Caddy: $out"
ok "permissions: the read-only certificate lists the sites; no refused call reached Caddy"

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
