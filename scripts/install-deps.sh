#!/bin/sh
# Installs what a fresh Debian machine lacks to build and test libzarvane,
# and the further Debian packages named as arguments (CI and the fuzz run
# ask for clang this way):
#
#   sh scripts/install-deps.sh [PACKAGE...]
#
# The check is one dpkg query, so a machine that has everything is done at
# once and apt never runs; installing needs root.
set -e
# bash-completion: its pkg-config file names where the completions go, and
# the tests load them. groff-base: the tests check the manual pages.
packages="build-essential cmake ninja-build pkg-config libarchive-dev libconfig-dev \
libgtest-dev libarchive-tools libssl-dev nlohmann-json3-dev bash-completion groff-base \
libsodium-dev libcurl4-openssl-dev libsolv-dev minisign nginx-light libdeflate-dev zlib1g-dev \
libisal-dev libzstd-dev zstd $*"
need=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $packages 2>/dev/null |
       awk '$1 == "ii" { print $2 }' | sort -u)
missing=""
for pkg in $packages; do
  # dpkg-query names a multiarch package with its architecture.
  printf '%s\n' "$need" | grep -qx -e "$pkg" -e "$pkg:.*" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq $missing
# nginx is only a test server, which every test starts on a port of its
# own; the service its package starts on port 80 is not wanted.
case " $missing " in
  *" nginx-light "*) service nginx stop >/dev/null 2>&1 || true ;;
esac
