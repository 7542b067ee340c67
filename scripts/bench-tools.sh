#!/bin/sh
# Whole tool processes against the tools a user would pick, on the same
# data: the merge, removal and refused merge of a 10-file package with
# zvpkg against pacman (--root, --dbpath) and dpkg (--root, --admindir) on
# roots that hold the same packages, zvpkg -f into an istore against
# cp -al of it, zvstore -s against cp -as and stow --no-folding,
# zvstore -b against GNU tar, tar -I pigz and bsdtar, zvstore -r and the
# installation of a 4,000-file package against tar -xzf and bsdtar -xzf,
# and the installation of a real Debian package against GNU tar, bsdtar,
# dpkg -i and pacman -U. Rounds interleave ours and theirs, every process
# is pinned to the same cores, and one table gives medians, ratios and
# each process's peak memory (ru_maxrss of the child, against the 32 MB
# limit).
#
# usage: scripts/bench-tools.sh BUILD   (as root; make bench runs it)
# Environment: ZVBENCH_FILES (istore sizes, default "2000 20000 200000"),
# ZVBENCH_ROUNDS (default 5), ZVBENCH_CORES (default: the first three
# cores this shell may use), ZVBENCH_FS ("tmpfs ext4", or one of them)
# and ZVBENCH_ONLY ("changes": only the rows of one change).
#
# Everything happens in a private mount namespace with tmpfs (or the
# ext4 image) on /zarvane and /tmp; the binaries are copied to a tmpfs on
# /mnt first, so that a checkout below /tmp still runs once /tmp is
# covered.
# The same rounds run twice: on tmpfs, then on ext4 (a loop image under
# /var/tmp, mounted only inside the namespace). The real package is one
# Debian package with many files, fetched with apt-get download into a
# scratch directory under /var/tmp (ZVBENCH_DEB names another package);
# dpkg installs it, and pacman its files packed as .pkg.tar.gz and as
# .pkg.tar.zst, into a fresh scratch root with its own database. Both the
# image and the scratch directory go whatever happens.
set -e
BUILD=$(cd "${1:?usage: bench-tools.sh BUILD}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
[ -d /zarvane ] || mkdir -m 0755 /zarvane
SCRATCH=$(mktemp -d /var/tmp/zvbench.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
trap 'exit 1' INT TERM HUP

DEB=${ZVBENCH_DEB:-$(apt-cache search --names-only '^linux-headers-[0-9.]+-[0-9]+-common$' 2>/dev/null |
  cut -d' ' -f1 | sort -V | tail -1)}
ZVB_DEB="" ZVB_DEBPKG=""
if [ -n "$DEB" ] && (cd "$SCRATCH" && apt-get download -q "$DEB" >/dev/null 2>&1); then
  ZVB_DEB=$(ls "$SCRATCH"/*.deb)
  mkdir -p "$SCRATCH/src/files" "$SCRATCH/pkg"
  dpkg-deb --fsys-tarfile "$ZVB_DEB" | tar -x -C "$SCRATCH/src/files"
  printf 'PKG_NAME = "real";\nPKG_VER = "1.0.0";\nPKG_REPO = "bench";\nPKG_DESC = "%s";\n' \
    "$DEB" > "$SCRATCH/src/manifest.zvpm.cfg"
  "$BUILD"/tools/zvpack "$SCRATCH/src" -o "$SCRATCH/pkg" >/dev/null
  "$BUILD"/tools/zvpack --zstd "$SCRATCH/src" -o "$SCRATCH/pkg" >/dev/null
  ZVB_DEBPKG=$(ls "$SCRATCH"/pkg/*.tar.gz)
  ZVB_DEBZST=$(ls "$SCRATCH"/pkg/*.tar.zst)
  # The same files as pacman packages, .pkg.tar.gz and .pkg.tar.zst
  # (bsdtar's default levels).
  mkdir "$SCRATCH/pacman"
  ZVB_DEBPACGZ=$SCRATCH/pacman/real.pkg.tar.gz ZVB_DEBPACZST=$SCRATCH/pacman/real.pkg.tar.zst
  python3 "$SRC"/scripts/bench-roots.py --pacman-package real "$SCRATCH/src/files" \
    "$ZVB_DEBPACGZ" "$ZVB_DEBPACZST"
  # The same package as GNU tar writes it, as the Debian conversions
  # are: one gzip member, the manifest first.
  mkdir -p "$SCRATCH/gnu/real-1.0.0"
  mv "$SCRATCH/src/files" "$SCRATCH/gnu/real-1.0.0/"
  cp "$SCRATCH/src/manifest.zvpm.cfg" "$SCRATCH/gnu/real-1.0.0/"
  ZVB_DEBGNU=$SCRATCH/pkg/real-gnu.tar.gz
  tar -czf "$ZVB_DEBGNU" -C "$SCRATCH/gnu" real-1.0.0/manifest.zvpm.cfg real-1.0.0/files
  rm -rf "$SCRATCH/src" "$SCRATCH/gnu"
else
  echo "bench-tools: no Debian package could be downloaded (${DEB:-none found}); its rows are left out" >&2
fi
export ZVB_DEB ZVB_DEBPKG ZVB_DEBZST ZVB_DEBGNU ZVB_DEBPACGZ ZVB_DEBPACZST

# Sparse; inodes enough for the largest istore, its copies and links.
IMG=$SCRATCH/ext4.img
truncate -s 16G "$IMG"
mkfs.ext4 -q -N 4000000 "$IMG"

# The namespace works from /: a checkout below /tmp is covered once a
# tmpfs lies over /tmp, and tools that ask for their directory (stow)
# would stop there.
cd /
unshare -m sh -c '
  set -e
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 zvtools /mnt
  mkdir /mnt/zv /mnt/ext4
  cp "$1"/tools/zvpkg "$1"/tools/zvstore "$1"/tools/zvpack "$1"/bench/zvbench "$1"/libzarvane*.so* /mnt/zv/
  cp "$2"/scripts/bench-tools-rounds.sh "$2"/scripts/bench-table.py "$2"/scripts/bench-roots.py /mnt/zv/
  : > /mnt/zv/results
  : > /mnt/zv/syscalls
  mount -t tmpfs -o mode=0755 zvtools /zarvane
  mount -t tmpfs -o mode=1777 zvtools /tmp
  case " ${ZVBENCH_FS:-tmpfs ext4} " in *" tmpfs "*)
    sh /mnt/zv/bench-tools-rounds.sh /mnt/zv tmpfs ;;
  esac
  umount /zarvane /tmp
  case " ${ZVBENCH_FS:-tmpfs ext4} " in *" ext4 "*)
    mount -o loop "$3" /mnt/ext4
    mkdir -m 0755 /mnt/ext4/zarvane
    mkdir -m 1777 /mnt/ext4/tmp
    mount --bind /mnt/ext4/zarvane /zarvane
    mount --bind /mnt/ext4/tmp /tmp
    ZVB_EXT4=/mnt/ext4/zarvane sh /mnt/zv/bench-tools-rounds.sh /mnt/zv ext4 ;;
  esac
  read cores rounds < /mnt/zv/config
  echo
  echo "Whole processes, tmpfs and ext4, pinned to cores $cores, $rounds interleaved rounds;" \
    "load average at the end: $(cut -d" " -f1-3 /proc/loadavg)"
  python3 /mnt/zv/bench-table.py /mnt/zv/results
  if [ -s /mnt/zv/syscalls ]; then
    echo
    echo "System calls (strace -c -f of one untimed run, threads included), per istore file:"
    awk -F"|" "{ printf \"  %-20s %-22s %-12s %10d calls  %6.1f per file\n\", \$1, \$2, \$3, \$4, \$4 / \$5 }" /mnt/zv/syscalls
  fi' sh "$BUILD" "$SRC" "$IMG"
