#!/bin/sh
# The cost of the installed-version records, in one interleaved run:
#  1. zv_install_pkg of the benchmark's 4,000-file package, built from
#     BEFORE (a build tree of the code without records) against AFTER (a
#     build tree with them), alternately, each into a fresh istore;
#  2. zvquery -k over a 20,000-file istore (five such packages of 4,000
#     files) against sha256sum over the same files (one find | xargs
#     pipeline, no process per file), alternately.
# Usage (as root): bench/record_bench.sh BEFORE_BUILD AFTER_BUILD [PAIRS]
# Both builds need bench/zvbench; AFTER needs tools/ too. Everything runs
# in a private mount namespace with its own tmpfs on /zarvane and /tmp.
set -e
BEFORE=$(realpath "$1") AFTER=$(realpath "$2") PAIRS=${3:-7}
[ -d /zarvane ] || mkdir -m 0755 /zarvane
exec unshare -m sh -c '
set -e
BEFORE=$1 AFTER=$2 PAIRS=$3
mount --make-rprivate /
mount -t tmpfs -o mode=0755 zvbench /zarvane
mount -t tmpfs -o mode=1777 zvbench /tmp
mkdir -p /tmp/zvbench
PKG=$("$AFTER/bench/zvbench" --op package /tmp/zvbench bench4000 4000 30000)
now() { date +%s%N; }
fresh() {
  rm -rf /zarvane/usr
  "$AFTER/tools/zvstore" -n 1000 >/dev/null
}
median() { sort -n | awk "{v[NR]=\$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf \"%.1f\", m/1e6}"; }
: >/tmp/before.txt; : >/tmp/after.txt
i=0
while [ $i -le "$PAIRS" ]; do
  for side in before after; do
    fresh
    dir=$BEFORE; [ $side = after ] && dir=$AFTER
    "$dir/bench/zvbench" --op install "$PKG" 3>/tmp/report.txt >/dev/null
    [ $i -gt 0 ] && cut -d" " -f1 /tmp/report.txt >>/tmp/$side.txt
  done
  i=$((i + 1))
done
b=$(median </tmp/before.txt) a=$(median </tmp/after.txt)
echo "zv_install_pkg, 4,000 files: before $b ms, with records $a ms (medians of $PAIRS)"

fresh
for n in 1 2 3 4 5; do
  "$AFTER/bench/zvbench" --op package /tmp/zvbench p$n 4000 30000 >/dev/null
  SUDO_UID=1000 "$AFTER/tools/zvpkg" -f /tmp/zvbench/p$n.tar.gz >/dev/null
done
files=$(find /zarvane/usr/store/1000 -type f ! -name "*::record" | wc -l)
: >/tmp/k.txt; : >/tmp/sum.txt
i=0
while [ $i -le "$PAIRS" ]; do
  t0=$(now); "$AFTER/tools/zvquery" -u 1000 -k >/dev/null; t1=$(now)
  find /zarvane/usr/store/1000 -type f ! -name "*::record" -print0 | xargs -0 sha256sum >/dev/null
  t2=$(now)
  [ $i -gt 0 ] && { echo $((t1 - t0)) >>/tmp/k.txt; echo $((t2 - t1)) >>/tmp/sum.txt; }
  i=$((i + 1))
done
k=$(median </tmp/k.txt) s=$(median </tmp/sum.txt)
echo "verification, $files files: zvquery -k $k ms, find | xargs sha256sum $s ms (medians of $PAIRS)"
' sh "$BEFORE" "$AFTER" "$PAIRS"
