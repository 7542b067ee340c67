#!/bin/sh
# Fuzzes the libraries' readers of outside input with libFuzzer, under
# AddressSanitizer and UBSan: version texts and their order, manifests, index streams,
# package archives (installation), backups (restore), the
# installed-version records, the `current` link of an index directory,
# repository indexes, minisign keys and signatures with their
# verification, zvget's configuration, and the frames a client sends zvd.
#
#   sh scripts/fuzz.sh [SECONDS]
#
# Builds the targets in build-fuzz (clang), writes each target's seed
# corpus with the project's own code (build-fuzz/seeds/<target>), adds the
# inputs of earlier findings (fuzz/regressions/<target>), then runs
# all twelve targets side by side for SECONDS each (default 60) and fails
# when any of them reports a finding: a crash, a sanitizer report, a leak,
# a timeout or running out of memory. A longer run is the same command
# with a larger time, e.g. `sh scripts/fuzz.sh 3600`; what a run learns is
# kept in build-fuzz/corpus/<target> and the next run starts from it.
# Findings land in build-fuzz/artifacts/<target>/ and the logs in
# build-fuzz/logs/<target>.log; replay one with
#   build-fuzz/fuzz/<target>_fuzz build-fuzz/artifacts/<target>/crash-...
#
# Needs root: the targets that write files (install, restore, current_index,
# client_config) and the seed writer work in a private mount namespace
# (unshare -m) with fresh tmpfs mounts on /zarvane and /tmp, and each of
# them also builds that sandbox itself at start, with every other mount
# read-only, so no input can reach the host's files.
set -eu

# Inner step of the sandbox: already in a new mount namespace (unshare -m).
if [ "${1:-}" = --in-sandbox ]; then
  shift
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755,size=128m zvfuzz /zarvane
  mount -t tmpfs -o mode=0755,size=128m zvfuzz /tmp
  exec "$@"
fi

seconds=${1:-60}
case $seconds in
  ''|*[!0-9]*) echo "usage: sh scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
# The sandbox mounts fresh file systems on /tmp and /zarvane, which would
# hide a checkout below them: its fuzz build then lives in /var/tmp.
case $root in /tmp/*|/zarvane/*) build=/var/tmp/zarvane-build-fuzz ;; esac
targets="semver version_order manifest index install restore record current_index repo_index \
signature client_config zvd_frame"

if [ "$(id -u)" != 0 ]; then
  echo "fuzz.sh must run as root (the file-writing targets use a private mount namespace)" >&2
  exit 1
fi

sh "$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev time

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZV_FUZZ=ON -DZV_SANITIZE=ON -DZV_BUILD_TESTS=OFF >/dev/null
built=make_seeds
for t in $targets; do built="$built ${t}_fuzz"; done
cmake --build "$build" --target $built

# Prefix that runs a command in a private mount namespace with fresh tmpfs
# mounts on /zarvane and /tmp.
mkdir -p /zarvane
sandboxed="unshare -m sh $root/scripts/fuzz.sh --in-sandbox"

rm -rf "$build/seeds"
mkdir -p "$build/seeds"
$sandboxed "$build/fuzz/make_seeds" "$build/seeds"
# The inputs of earlier findings join the seeds: every run replays them.
for t in $targets; do
  if [ -d "$root/fuzz/regressions/$t" ]; then
    cp "$root/fuzz/regressions/$t"/* "$build/seeds/$t/"
  fi
done

# A leak inside libconfig on malformed manifests; see the file.
cp "$root/fuzz/lsan.supp" "$build/lsan.supp"
export LSAN_OPTIONS="suppressions=$build/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

pids=""
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  rm -f "$build/artifacts/$t"/*
  (
    cd "$build/corpus/$t"
    run=
    case $t in install|restore|current_index|client_config) run=$sandboxed ;; esac
    /usr/bin/time -f "cpu-seconds %U user + %S system" \
      $run "$build/fuzz/${t}_fuzz" "$build/corpus/$t" "$build/seeds/$t" \
        -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix="$build/artifacts/$t/" -print_final_stats=1
  ) >"$build/logs/$t.log" 2>&1 &
  pids="$pids $!"
done

failed=0
set -- $targets
for pid in $pids; do
  t=$1; shift
  status=0
  wait "$pid" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -n 1)
  cpu=$(grep '^cpu-seconds' "$build/logs/$t.log" | tail -n 1)
  findings=$(ls "$build/artifacts/$t" | wc -l)
  echo "$t: exit $status, ${runs:-?} inputs, $cpu, $findings finding(s)"
  if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
    failed=1
    tail -n 40 "$build/logs/$t.log"
  fi
done
exit $failed
