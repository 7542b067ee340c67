#!/bin/sh
# Whole tool processes against the tools a user would pick, on the same
# data: zvpkg -f into an istore against cp -al of it, zvstore -s against
# cp -as, zvstore -b against GNU tar, tar -I pigz and bsdtar, zvstore -r
# and the installation of a 4,000-file package against tar -xzf and
# bsdtar -xzf. Rounds interleave ours and theirs, every process is pinned
# to the same cores, and one table gives medians, ratios and each
# process's peak memory (ru_maxrss of the child, against the 32 MB limit).
#
# usage: scripts/bench-tools.sh BUILD   (as root; make bench runs it)
# Environment: ZVBENCH_FILES (istore sizes, default "20000 200000"),
# ZVBENCH_ROUNDS (default 5), ZVBENCH_CORES (default: the first three
# cores this shell may use).
#
# Everything happens in a private mount namespace with tmpfs on /zarvane
# and /tmp; the binaries are copied to a tmpfs on /mnt first, so that a
# checkout below /tmp still runs once /tmp is covered.
set -e
BUILD=$(cd "${1:?usage: bench-tools.sh BUILD}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
[ -d /zarvane ] || mkdir -m 0755 /zarvane
exec unshare -m sh -c '
  set -e
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 zvtools /mnt
  mkdir /mnt/zv
  cp "$1"/tools/zvpkg "$1"/tools/zvstore "$1"/bench/zvbench "$1"/libzarvane.so* /mnt/zv/
  cp "$2"/scripts/bench-tools-rounds.sh "$2"/scripts/bench-table.py /mnt/zv/
  mount -t tmpfs -o mode=0755 zvtools /zarvane
  mount -t tmpfs -o mode=1777 zvtools /tmp
  exec sh /mnt/zv/bench-tools-rounds.sh /mnt/zv' sh "$BUILD" "$SRC"
