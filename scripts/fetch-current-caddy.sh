#!/usr/bin/env bash
# Puts the current Caddy the tests also run against in DIR (DIR/usr/bin/caddy):
# one pinned package, Debian 13's backport of Caddy 2.11.2 (trixie-backports,
# a static Go binary that runs on Debian 12 as well). It comes from the pool
# of the Debian mirror this machine's apt sources name, by apt's own
# downloader (with the machine's apt proxy settings), no package index
# needed; it is checked against the SHA-256 written here and unpacked with
# dpkg-deb -x. Nothing is installed. The package stays in DIR, so a later run
# fetches nothing while the pin is the same.
#
#   fetch-current-caddy.sh DIR
set -euo pipefail

version=2.11.2-1~bpo13+1
sha256=e11c13b0e0e62ec7b28a04add94b9af276c27fa8e7ee6c0da6165fb7cb8c3989
file=caddy_${version}_amd64.deb
pool=pool/main/c/caddy/$file

fail() {
  echo "fetch-current-caddy: $*" >&2
  exit 1
}

dir=${1:?usage: fetch-current-caddy.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
bin=$dir/usr/bin/caddy
deb=$dir/$file
pin="$version $sha256"
if [ -x "$bin" ] && [ "$(cat "$dir/pin" 2>/dev/null)" = "$pin" ]; then
  echo "current Caddy: $("$bin" version | cut -d' ' -f1), kept in $bin"
  exit 0
fi
arch=$(dpkg --print-architecture)
[ "$arch" = amd64 ] || fail "the pinned Caddy is for amd64, this machine is $arch"

if ! echo "$sha256  $deb" | sha256sum --quiet -c - >/dev/null 2>&1; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  # The Debian archive this machine's apt sources use for its release.
  # shellcheck disable=SC2016
  uri=$(apt-get indextargets --no-release-info --format '$(REPO_URI)' \
    "Release: $codename" 'Created-By: Packages' | head -n 1) || true
  [ -n "$uri" ] || fail "no apt source for Debian $codename on this machine"
  url=${uri%/}/$pool
  echo "current Caddy: fetching $file from $url"
  rm -f "$deb"
  /usr/lib/apt/apt-helper -o APT::Sandbox::User="$(id -un)" \
    download-file "$url" "$deb.partial" "SHA256:$sha256" ||
    fail "cannot fetch $url with SHA-256 $sha256 (a mirror drops a backport once a newer one replaces it: pin that one here)"
  mv "$deb.partial" "$deb"
fi
rm -rf "$dir/usr" "$dir/etc" "$dir/lib"
dpkg-deb -x "$deb" "$dir"
echo "$pin" >"$dir/pin"
echo "current Caddy: $("$bin" version | cut -d' ' -f1) in $bin (Debian's caddy $version, SHA-256 checked)"
