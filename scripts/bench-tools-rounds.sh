#!/bin/sh
# The rounds of bench-tools.sh, inside its namespace: $1 holds the copied
# binaries. Each round runs every side of every comparison once, in turn.
set -e
ZV=$1
export LD_LIBRARY_PATH=$ZV SUDO_UID=1000 SUDO_GID=1000
ROUNDS=${ZVBENCH_ROUNDS:-5}
CORES=${ZVBENCH_CORES:-$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; ++i) print i; else print $1 }' |
  head -3 | paste -sd,)}
NCORES=$(echo "$CORES" | tr ',' '\n' | wc -l)
OUT=/tmp/zvb
RESULTS=$OUT/results
mkdir -p $OUT
: > $RESULTS

# m OP DATA TOOL CMD...: one timed, pinned process; its wall time and
# peak resident memory (ru_maxrss of the child, from GNU time) recorded.
m() {
  op=$1 data=$2 tool=$3; shift 3
  start=$(date +%s%N)
  /usr/bin/time -f %M -o $OUT/rss taskset -c "$CORES" "$@" >/dev/null 2>$OUT/err ||
    { echo "bench-tools: $tool failed: $(tail -3 $OUT/err)" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$op|$data|$tool|$(( (end - start) / 1000 ))|$(tail -1 $OUT/rss)" >> $RESULTS
}
fresh() { rm -rf "$1"; mkdir -p "$1"; }

U=/zarvane/usr
SMALL=$($ZV/zvbench --op package $OUT small 20 30000 | tail -1)
BIG=$($ZV/zvbench --op package $OUT big 4000 30000 | tail -1)
first=1
for files in ${ZVBENCH_FILES:-20000 200000}; do
  echo "bench-tools: istore of $files files, cores $CORES" >&2
  rm -rf $U
  $ZV/zvbench --setup $files >/dev/null
  data="$files files"
  for r in $(seq $ROUNDS); do
    fresh /zarvane/cp
    m "zvpkg -f (20 files)" "$data" "cp -al" cp -al $U/index/1000 $U/store/1000 $U/links/1000 /zarvane/cp/
    rm -rf /zarvane/cp
    m "zvpkg -f (20 files)" "$data" "zvpkg -f" $ZV/zvpkg -f $SMALL
    $ZV/zvpkg -x small >/dev/null 2>&1
    fresh /zarvane/cp
    m "zvstore -s" "$data" "cp -as" cp -as $U/store/1000 /zarvane/cp/
    rm -rf /zarvane/cp
    m "zvstore -s" "$data" "zvstore -s" $ZV/zvstore -s 1000
    rm -f $OUT/*.tar.gz.*
    m "zvstore -b" "$data" "zvstore -b" $ZV/zvstore -b 1000 $OUT/ours.tar.gz.$r
    m "zvstore -b" "$data" "tar -I pigz -p $NCORES" tar -I "pigz -p $NCORES" -cf $OUT/pigz.tar.gz.$r -C $U index/1000 store/1000 links/1000
    m "zvstore -b" "$data" "tar -czf" tar -czf $OUT/tar.tar.gz.$r -C $U index/1000 store/1000 links/1000
    m "zvstore -b" "$data" "bsdtar -czf" bsdtar -czf $OUT/bsdtar.tar.gz.$r -C $U index/1000 store/1000 links/1000
    if [ $first = 1 ]; then
      # The restore needs an istore that is not there: the live one goes
      # first, untimed, and comes back with the restore.
      $ZV/zvstore -x 1000 >/dev/null 2>&1
      m "zvstore -r" "$data" "zvstore -r" $ZV/zvstore -r 1000 $OUT/ours.tar.gz.$r
      fresh /zarvane/x
      m "zvstore -r" "$data" "tar -xzf" tar -xzf $OUT/ours.tar.gz.$r -C /zarvane/x
      fresh /zarvane/x
      m "zvstore -r" "$data" "bsdtar -xzf" bsdtar -xzf $OUT/ours.tar.gz.$r -C /zarvane/x
      rm -rf /zarvane/x
      m "zvpkg -f (4,000 files)" "$data" "zvpkg -f" $ZV/zvpkg -f $BIG
      $ZV/zvpkg -x big >/dev/null 2>&1
      fresh /zarvane/x
      m "zvpkg -f (4,000 files)" "$data" "tar -xzf" tar -xzf $BIG -C /zarvane/x
      fresh /zarvane/x
      m "zvpkg -f (4,000 files)" "$data" "bsdtar -xzf" bsdtar -xzf $BIG -C /zarvane/x
      rm -rf /zarvane/x
    fi
  done
  first=0
done
echo
echo "Whole processes, tmpfs, pinned to cores $CORES, $ROUNDS interleaved rounds;" \
  "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 $ZV/bench-table.py $RESULTS
