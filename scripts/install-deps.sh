#!/bin/sh
# Installs what a fresh Debian machine lacks to build and test libzarvane.
# Does nothing when everything is there; needs root otherwise.
set -e
need=""
for pkg in build-essential cmake ninja-build pkg-config libarchive-dev libconfig-dev \
           libgtest-dev libarchive-tools \
           libsodium-dev libcurl4-openssl-dev libsolv-dev minisign nginx-light; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
[ -z "$need" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$need (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
apt-get install -y -qq $need
