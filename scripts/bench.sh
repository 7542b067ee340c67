#!/bin/sh
# make bench: build a Release tree in build-bench and run zvbench inside a
# private mount namespace with its own tmpfs on /zarvane and /tmp, so the
# host's are never touched. Needs root (the tests need it as well).
set -e
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "make bench must run as root: it works on /zarvane inside a private mount namespace" >&2
  exit 1
fi
sh scripts/install-deps.sh
if [ ! -x /usr/bin/bsdtar ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libarchive-tools
fi
# The tools the whole-process comparison runs against.
for tool in pigz:pigz stow:stow mkfs.ext4:e2fsprogs pacman:pacman-package-manager; do
  command -v "${tool%%:*}" >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${tool#*:}"
done
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
cmake --build "$BUILD" --target zvbench zvrepobench zvpack zvrepo zvget zvpkg zvstore -j "$(nproc)"
# The repository index benchmark works in memory and needs no namespace;
# the install benchmark makes its own.
"$PWD/$BUILD/bench/repo/zvrepobench"
sh scripts/bench-repo.sh "$BUILD"
# The mount point has to exist on the host; it stays empty there.
[ -d /zarvane ] || mkdir -m 0755 /zarvane
# The benchmark and its libraries are copied to a tmpfs on /mnt before
# /tmp is covered, so that a checkout below /tmp runs as well.
SRC=$PWD
cd /
unshare -m sh -c '
  set -e
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 zvbench /mnt
  cp "$1/bench/zvbench" "$1"/libzarvane*.so* /mnt/
  mount -t tmpfs -o mode=0755 zvbench /zarvane
  mount -t tmpfs -o mode=1777 zvbench /tmp
  export LD_LIBRARY_PATH=/mnt
  exec /mnt/zvbench' sh "$SRC/$BUILD"
# Whole tool processes against the tools a user would pick.
exec sh "$SRC/scripts/bench-tools.sh" "$SRC/$BUILD"
