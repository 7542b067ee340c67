#!/bin/sh
# The rounds of bench-tools.sh, inside its namespace: $1 holds the copied
# binaries, $2 names the file system under /zarvane and /tmp (tmpfs or
# ext4). Each round runs every side of every comparison once, in turn.
# With ZVB_DEB (a Debian package), its files as our packages (ZVB_DEBPKG,
# ZVB_DEBGNU, ZVB_DEBZST) and as pacman's (ZVB_DEBPACGZ, ZVB_DEBPACZST),
# dpkg -i and pacman -U race zvpkg -f on it.
set -e
ZV=$1 FS=$2
export LD_LIBRARY_PATH=$ZV SUDO_UID=1000 SUDO_GID=1000
ROUNDS=${ZVBENCH_ROUNDS:-5}
# ZVBENCH_ONLY=changes: only the rows of one change (merge, removal,
# rollback and refused merge against pacman and dpkg).
ONLY=${ZVBENCH_ONLY:-}
CORES=${ZVBENCH_CORES:-$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; ++i) print i; else print $1 }' |
  head -3 | paste -sd,)}
NCORES=$(echo "$CORES" | tr ',' '\n' | wc -l)
OUT=/tmp/zvb
RESULTS=$ZV/results
mkdir -p $OUT

# m OP DATA TOOL CMD...: one timed, pinned process after a sync; its
# wall time and peak resident memory (ru_maxrss of the child, from GNU
# time) recorded.
m() {
  op=$1 data=$2 tool=$3; shift 3
  # Untimed: the writeback of the row before must not fall on this one
  # (on ext4 it made whichever process came next look slower).
  sync
  start=$(date +%s%N)
  /usr/bin/time -f %M -o $OUT/rss taskset -c "$CORES" "$@" >/dev/null 2>$OUT/err ||
    { echo "bench-tools: $tool failed: $(tail -3 $OUT/err)" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$op|$data|$tool|$(( (end - start) / 1000 ))|$(tail -1 $OUT/rss)" >> $RESULTS
}
fresh() { rm -rf "$1"; mkdir -p "$1"; }
# count OP DATA TOOL FILES CMD...: the system calls of one pinned, untimed
# process and its threads, and how many that is per istore file.
count() {
  op=$1 data=$2 tool=$3 files=$4; shift 4
  taskset -c "$CORES" strace -f -c -o $OUT/strace "$@" >/dev/null 2>$OUT/err ||
    { echo "bench-tools: $tool failed under strace: $(tail -3 $OUT/err)" >&2; exit 1; }
  calls=$(awk '$NF == "total" { print $4 }' $OUT/strace)
  echo "$op|$data|$tool|$calls|$files" >> $ZV/syscalls
}

U=/zarvane/usr
# zvbench builds istores on tmpfs only; for ext4 it builds one on a
# tmpfs laid over the image for a moment, and cp -a (hard links kept)
# carries it onto the image ($ZVB_EXT4 is where the image's /zarvane is).
setup_istore() {
  if [ "$FS" = tmpfs ]; then
    $ZV/zvbench --setup $1 >/dev/null
    return
  fi
  mount -t tmpfs -o mode=0755 zvsetup /zarvane
  mount -t tmpfs -o mode=1777 zvsetup /tmp
  $ZV/zvbench --setup $1 >/dev/null
  cp -a /zarvane/. "$ZVB_EXT4"/
  umount /tmp /zarvane
}
SMALL=$($ZV/zvbench --op package $OUT small 20 30000 | tail -1)
BIG=$($ZV/zvbench --op package $OUT big 4000 30000 | tail -1)
if [ -n "$ZVB_DEB" ]; then
  cp "$ZVB_DEB" $OUT/real.deb
  cp "$ZVB_DEBPKG" $OUT/real.tar.gz
  cp "$ZVB_DEBZST" $OUT/real.tar.zst
  cp "$ZVB_DEBGNU" $OUT/real-gnu.tar.gz
  cp "$ZVB_DEBPACGZ" $OUT/real.pkg.tar.gz
  cp "$ZVB_DEBPACZST" $OUT/real.pkg.tar.zst
  DEBNAME=$(dpkg-deb -f $OUT/real.deb Package)
  DEBFILES=$(dpkg-deb -c $OUT/real.deb | grep -vc '^d')
fi
# A scratch root and database for dpkg, never the host's.
dpkg_root() {
  rm -rf /zarvane/dpkg
  mkdir -p /zarvane/dpkg/var/lib/dpkg/info /zarvane/dpkg/var/lib/dpkg/updates
  : > /zarvane/dpkg/var/lib/dpkg/status
}
DPKG="dpkg --root=/zarvane/dpkg --admindir=/zarvane/dpkg/var/lib/dpkg --log=/dev/null
  --force-not-root --force-script-chrootless --no-triggers --force-depends"
# mr: as m, for a process that must refuse (exit 1) and change nothing.
mr() {
  op=$1 data=$2 tool=$3; shift 3
  sync
  start=$(date +%s%N)
  status=0
  /usr/bin/time -f %M -o $OUT/rss taskset -c "$CORES" "$@" >/dev/null 2>$OUT/err || status=$?
  end=$(date +%s%N)
  [ $status = 1 ] || { echo "bench-tools: $tool did not refuse (status $status): $(tail -3 $OUT/err)" >&2; exit 1; }
  echo "$op|$data|$tool|$(( (end - start) / 1000 ))|$(tail -1 $OUT/rss)" >> $RESULTS
}
# The 10-file package of the pacman and dpkg rows, as ours, and one that
# every manager refuses (it holds a file of pkg00000 again).
TEN=$($ZV/zvbench --op package $OUT ten 10 30000 | tail -1)
mkdir -p $OUT/ten && tar -xzf $TEN -C $OUT/ten
R=/zarvane/roots
# pacman in the root, database and configuration below $1 (as
# bench-roots.py makes them), never the host's.
pacman_in() {
  echo "pacman --config $1/pacman.conf --root $1/root --dbpath $1/db --cachedir $1/cache
    --logfile /dev/null --noconfirm --noprogressbar"
}
PAC=$(pacman_in $R/pacman)
DPKGR="dpkg --root=$R/dpkg/root --admindir=$R/dpkg/admin --log=/dev/null
  --force-not-root --force-script-chrootless --no-triggers"
# The rows that run at one size only (restore, the 4,000-file package, the
# real package): 20,000 files when that size is measured, else the first.
ONCE=$(echo " ${ZVBENCH_FILES:-2000 20000 200000} " | grep -q " 20000 " && echo 20000 ||
  echo "${ZVBENCH_FILES:-2000 20000 200000}" | awk '{ print $1 }')
# The restore runs at that size and at 200,000 files as well.
restores_at() { [ $1 = $ONCE ] || [ $1 = 200000 ]; }
first=1
for files in ${ZVBENCH_FILES:-2000 20000 200000}; do
  echo "bench-tools: istore of $files files, cores $CORES" >&2
  rm -rf $U $R
  setup_istore $files
  data="$files files, $FS"
  # pacman's and dpkg's roots: the istore's packages, installed.
  python3 $ZV/bench-roots.py $U/store/1000 $R $OUT/ten/ten-1.0.0/files ten
  mkdir -p $OUT/clash/files
  cp -a $R/clash-files/. $OUT/clash/files/
  printf 'PKG_NAME = "clash";\nPKG_VER = "1.0.0";\nPKG_REPO = "main";\n' > $OUT/clash/manifest.zvpm.cfg
  rm -rf $OUT/clash-pkg && mkdir -p $OUT/clash-pkg
  $ZV/zvpack $OUT/clash -o $OUT/clash-pkg >/dev/null
  CLASH=$(ls $OUT/clash-pkg/*.tar.gz)
  # One untimed merge and removal first: the first transaction of an
  # istore copies it whole; the rows measure the ones after it.
  $ZV/zvpkg -f $TEN >/dev/null 2>&1
  $ZV/zvpkg -x ten >/dev/null 2>&1
  # stow's packages: the same store trees, hard-linked into a stow
  # directory (one package per store version directory).
  rm -rf /zarvane/stow
  mkdir /zarvane/stow
  STOWPKGS=""
  [ "$ONLY" = changes ] || for d in $(cd $U/store/1000 && find . -mindepth 2 -maxdepth 2 -type d | sed 's|^\./||'); do
    p=$(echo "$d" | tr / -)
    cp -al $U/store/1000/$d /zarvane/stow/$p
    STOWPKGS="$STOWPKGS $p"
  done
  for r in $(seq $ROUNDS); do
    # Untimed, as before the first round: the rows before this one (a
    # restore, the removal of the real package) leave the next change a
    # whole mirror to make or a large generation to drop, which is theirs
    # to pay, not the 10-file change's.
    [ $r = 1 ] || { $ZV/zvpkg -f $TEN >/dev/null 2>&1; $ZV/zvpkg -x ten >/dev/null 2>&1; }
    m "merge (10 files)" "$data" "zvpkg -f" $ZV/zvpkg -f $TEN
    m "merge (10 files)" "$data" "pacman -U" $PAC -U $R/ten.pkg.tar.gz
    m "merge (10 files)" "$data" "dpkg -i" $DPKGR -i $R/ten.deb
    m "removal (10 files)" "$data" "zvpkg -x" $ZV/zvpkg -x ten
    # The rollback of that removal merges the package again, and the
    # rollback of the rollback removes it once more.
    m "rollback (10 files)" "$data" "zvpkg --rollback of -x" $ZV/zvpkg --rollback
    m "rollback (10 files)" "$data" "zvpkg --rollback of that" $ZV/zvpkg --rollback
    m "removal (10 files)" "$data" "pacman -R" $PAC -R ten
    m "removal (10 files)" "$data" "dpkg -r" $DPKGR -r ten
    mr "refused merge (abort)" "$data" "zvpkg -f" $ZV/zvpkg -f $CLASH
    mr "refused merge (abort)" "$data" "pacman -U" $PAC -U $R/clash.pkg.tar.gz
    mr "refused merge (abort)" "$data" "dpkg -i" $DPKGR -i $R/clash.deb
    # The library's own transaction, without the tool's checks. A
    # transaction of the written API keeps no installed set for the next
    # change, which reads the whole store once: an untimed refused merge
    # does that, and the rows of the next round measure the ones after it.
    m "merge (10 files)" "$data" "transaction alone" $ZV/zvbench --op merge $TEN
    m "removal (10 files)" "$data" "transaction alone" $ZV/zvbench --op unmerge main ten
    $ZV/zvpkg -f $CLASH >/dev/null 2>&1 || true
    [ "$ONLY" = changes ] && continue
    fresh /zarvane/cp
    m "zvpkg -f (20 files)" "$data" "cp -al" cp -al $U/index/1000 $U/store/1000 $U/links/1000 /zarvane/cp/
    rm -rf /zarvane/cp
    m "zvpkg -f (20 files)" "$data" "zvpkg -f" $ZV/zvpkg -f $SMALL
    $ZV/zvpkg -x small >/dev/null 2>&1
    fresh /zarvane/cp
    m "zvstore -s" "$data" "cp -as" cp -as $U/store/1000 /zarvane/cp/
    rm -rf /zarvane/cp
    m "zvstore -s" "$data" "zvstore -s" $ZV/zvstore -s 1000
    fresh /zarvane/cp
    m "zvstore -s" "$data" "stow --no-folding" stow --no-folding -d /zarvane/stow -t /zarvane/cp $STOWPKGS
    rm -rf /zarvane/cp
    rm -f $OUT/*.tar.gz.*
    m "zvstore -b" "$data" "zvstore -b" $ZV/zvstore -b 1000 $OUT/ours.tar.gz.$r
    m "zvstore -b" "$data" "tar -I pigz -p $NCORES" tar -I "pigz -p $NCORES" -cf $OUT/pigz.tar.gz.$r -C $U index/1000 store/1000 links/1000
    m "zvstore -b" "$data" "tar -czf" tar -czf $OUT/tar.tar.gz.$r -C $U index/1000 store/1000 links/1000
    m "zvstore -b" "$data" "bsdtar -czf" bsdtar -czf $OUT/bsdtar.tar.gz.$r -C $U index/1000 store/1000 links/1000
    if restores_at $files; then
      # The restore needs an istore that is not there: the live one goes
      # first, untimed, and comes back with the restore.
      $ZV/zvstore -x 1000 >/dev/null 2>&1
      m "zvstore -r" "$data" "zvstore -r" $ZV/zvstore -r 1000 $OUT/ours.tar.gz.$r
      fresh /zarvane/x
      m "zvstore -r" "$data" "tar -xzf" tar -xzf $OUT/ours.tar.gz.$r -C /zarvane/x
      fresh /zarvane/x
      m "zvstore -r" "$data" "bsdtar -xzf" bsdtar -xzf $OUT/ours.tar.gz.$r -C /zarvane/x
      rm -rf /zarvane/x
    fi
    if [ $files = $ONCE ]; then
      m "zvpkg -f (4,000 files)" "$data" "zvpkg -f" $ZV/zvpkg -f $BIG
      $ZV/zvpkg -x big >/dev/null 2>&1
      fresh /zarvane/x
      m "zvpkg -f (4,000 files)" "$data" "tar -xzf" tar -xzf $BIG -C /zarvane/x
      fresh /zarvane/x
      m "zvpkg -f (4,000 files)" "$data" "bsdtar -xzf" bsdtar -xzf $BIG -C /zarvane/x
      rm -rf /zarvane/x
      if [ -n "$ZVB_DEB" ]; then
        # The real package three ways: as zvpack writes it (gzip members
        # that carry their length), as GNU tar writes it (one gzip
        # member) and as zvpack --zstd writes it; each against GNU tar
        # and bsdtar unpacking the same file, dpkg -i of the .deb and
        # pacman -U of its files as .pkg.tar.gz and .pkg.tar.zst, each
        # into a fresh scratch root and database.
        for form in zvpack:real.tar.gz gnu:real-gnu.tar.gz zstd:real.tar.zst; do
          file=$OUT/${form#*:}
          case ${form%%:*} in
            zvpack) op="zvpkg -f ($DEBNAME, $DEBFILES files, zvpack .tar.gz)" untar="tar -xzf" ;;
            gnu) op="zvpkg -f ($DEBNAME, $DEBFILES files, GNU tar .tar.gz)" untar="tar -xzf" ;;
            zstd) op="zvpkg -f ($DEBNAME, $DEBFILES files, zvpack .tar.zst)" untar="tar --zstd -xf" ;;
          esac
          m "$op" "$data" "zvpkg -f" $ZV/zvpkg -f $file
          $ZV/zvpkg -x real >/dev/null 2>&1
          fresh /zarvane/x
          m "$op" "$data" "$untar" tar ${untar#tar } $file -C /zarvane/x
          fresh /zarvane/x
          m "$op" "$data" "bsdtar -xf" bsdtar -xf $file -C /zarvane/x
          rm -rf /zarvane/x
          dpkg_root
          m "$op" "$data" "dpkg -i" $DPKG -i $OUT/real.deb
          rm -rf /zarvane/dpkg
          for pac in real.pkg.tar.gz real.pkg.tar.zst; do
            python3 $ZV/bench-roots.py --pacman-root /zarvane/pacman
            m "$op" "$data" "pacman -U (.${pac#real.})" $(pacman_in /zarvane/pacman) -U $OUT/$pac
            rm -rf /zarvane/pacman
          done
        done
      fi
    fi
  done
  # System calls per istore file, from one untimed run of each side
  # under strace -c -f (threads included; their futex calls too). The
  # count per file does not change with the istore's size, and strace
  # makes a run of the largest one take minutes: the first size only.
  if [ $first = 1 ] && [ "$ONLY" != changes ] && command -v strace >/dev/null; then
    stored=$(find $U/store/1000 ! -type d | wc -l)
    fresh /zarvane/cp
    count "zvpkg -f (20 files)" "$data" "cp -al" $stored cp -al $U/index/1000 $U/store/1000 $U/links/1000 /zarvane/cp/
    rm -rf /zarvane/cp
    count "zvpkg -f (20 files)" "$data" "zvpkg -f" $stored $ZV/zvpkg -f $SMALL
    $ZV/zvpkg -x small >/dev/null 2>&1
    fresh /zarvane/cp
    count "zvstore -s" "$data" "cp -as" $stored cp -as $U/store/1000 /zarvane/cp/
    rm -rf /zarvane/cp
    count "zvstore -s" "$data" "zvstore -s" $stored $ZV/zvstore -s 1000
  fi
  first=0
done
rm -rf $U /zarvane/stow $R $OUT
echo "$CORES $ROUNDS" > $ZV/config
