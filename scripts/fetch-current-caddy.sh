#!/usr/bin/env bash
# Puts a current Caddy in DIR (DIR/usr/bin/caddy) for the tests: Debian
# unstable's caddy package, fetched with apt-get download through a private
# sources list with its own lists and cache folders, and unpacked with
# dpkg-deb -x. Nothing is installed. The mirror is the one this machine's own
# apt sources use for the Debian archive; a binary already in DIR is kept.
#
#   fetch-current-caddy.sh DIR
set -euo pipefail

dir=${1:?usage: fetch-current-caddy.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
bin=$dir/usr/bin/caddy
if [ -x "$bin" ]; then
  echo "current Caddy: $("$bin" version | cut -d' ' -f1), kept in $bin"
  exit 0
fi

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
# The configured source of this release's packages: its URI and where it is
# written (file:line), for its keyring.
# shellcheck disable=SC2016
read -r uri entry < <(apt-get indextargets --no-release-info \
  --format '$(REPO_URI) $(SOURCESENTRY)' "Release: $codename" \
  'Created-By: Packages' | head -n 1) || true
if [ -z "${uri:-}" ]; then
  echo "fetch-current-caddy: no apt source for Debian $codename on this machine" >&2
  exit 1
fi

# Its Signed-By keyring, if it names one as a file; else apt's trusted keys.
keyring=""
file=${entry%:*} line=${entry##*:}
case $file in
  *.sources)
    keyring=$(awk -v n="$line" 'NR >= n { if ($0 == "") exit; if (tolower($1) == "signed-by:") { print $2; exit } }' "$file")
    ;;
  *)
    keyring=$(sed -n "${line}p" "$file" | sed -n 's/.*signed-by=\([^] ]*\).*/\1/p')
    ;;
esac
options=""
if [ -n "$keyring" ] && [ -f "$keyring" ]; then
  options="[signed-by=$keyring] "
fi

apt_dir=$dir/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
  "$apt_dir/sources.list.d"
echo "deb ${options}${uri} sid main" >"$apt_dir/sources.list"
o=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o APT::Sandbox::User=root)
echo "current Caddy: fetching Debian unstable's caddy package"
apt-get "${o[@]}" update
(cd "$apt_dir" && apt-get "${o[@]}" download caddy)
dpkg-deb -x "$apt_dir"/caddy_*.deb "$dir"
rm -rf "$apt_dir"
echo "current Caddy: $("$bin" version | cut -d' ' -f1) in $bin"
