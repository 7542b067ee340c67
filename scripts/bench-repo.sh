#!/bin/sh
# Installing a 200-package closure by name with zvget from nginx on the
# loopback, against merging the same files with zvpkg: what the fetch,
# the verification and the resolution add. Usage: bench-repo.sh BUILD_DIR
# Runs as root in a private mount namespace with fresh tmpfs mounts on
# /zarvane and /tmp (made here), so the host's are never touched. The
# tools, their libraries and this script are copied to a tmpfs on /mnt
# first, so that a checkout below /tmp still runs once /tmp is covered.
set -eu
build=$(cd "$1" && pwd)
if [ "${ZV_BENCH_INSIDE:-}" != 1 ]; then
    [ -d /zarvane ] || mkdir -m 0755 /zarvane
    self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    cd /
    exec env ZV_BENCH_INSIDE=1 unshare -m sh -c '
      set -e
      mount --make-rprivate /
      mount -t tmpfs -o mode=0755 zvbench /mnt
      mkdir -p /mnt/zv/tools /mnt/zv/lib
      for tool in zvpack zvrepo zvget zvpkg zvstore; do cp "$2/tools/$tool" /mnt/zv/tools/; done
      find "$2" -name "libzarvane*.so*" -exec cp -P {} /mnt/zv/lib/ ";"
      cp "$1" /mnt/zv/bench-repo.sh
      mount -t tmpfs -o mode=0755 zvbench /zarvane
      mount -t tmpfs -o mode=1777 zvbench /tmp
      exec sh /mnt/zv/bench-repo.sh /mnt/zv' sh "$self" "$build"
fi

PATH=$build/tools:$PATH
LD_LIBRARY_PATH=$build/lib
export PATH LD_LIBRARY_PATH
work=/tmp/zvrepobench
count=200
runs=7
mkdir -p "$work/src" "$work/pkgs" "$work/conf/keys" "$work/nginx/logs"
cd "$work"

# A chain: pkg0 depends on pkg1, ... so that naming pkg0 pulls all 200.
i=0
while [ $i -lt $count ]; do
    dir=src/pkg$i
    mkdir -p "$dir/files/share/pkg$i"
    deps=""
    [ $((i + 1)) -lt $count ] && deps="PKG_DEPS = ( { PKG_NAME = \"pkg$((i + 1))\"; PKG_VER = \"1.0.0\"; } );"
    printf 'PKG_NAME = "pkg%s";\nPKG_VER = "1.0.0";\nPKG_REPO = "bench";\nPKG_DESC = "bench";\n%s\n' \
        "$i" "$deps" > "$dir/manifest.zvpm.cfg"
    j=0
    while [ $j -lt 20 ]; do
        head -c 4096 /dev/urandom > "$dir/files/share/pkg$i/f$j"
        j=$((j + 1))
    done
    zvpack "$dir" -o pkgs >/dev/null
    i=$((i + 1))
done
zvrepo --keygen key >/dev/null
zvrepo -s key.sec repo pkgs/*.tar.gz >/dev/null
cp key.pub conf/keys/
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "http://127.0.0.1:$port" > conf/repositories
cat > nginx/nginx.conf <<CONF
daemon off; master_process off; worker_processes 1; user root;
error_log $work/nginx/logs/error.log; pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/repo; } }
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true' EXIT
sleep 0.5

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
zvstore -n 1000 >/dev/null
zvstore -n 1001 >/dev/null
zvpkg_times=""; zvget_times=""; r=0
while [ $r -le $runs ]; do
    t=$(date +%s%N); SUDO_UID=1000 zvpkg -f pkgs/*.tar.gz >/dev/null; a=$(ms $t)
    # Each run starts from an empty cache: the fetch is what is measured.
    zvget --config conf --clean >/dev/null
    t=$(date +%s%N); SUDO_UID=1001 zvget --config conf pkg0 >/dev/null; b=$(ms $t)
    zvstore -x 1000 >/dev/null; zvstore -n 1000 >/dev/null
    zvstore -x 1001 >/dev/null; zvstore -n 1001 >/dev/null
    if [ $r -gt 0 ]; then   # run 0 warms up
        zvpkg_times="$zvpkg_times $a"; zvget_times="$zvget_times $b"
    fi
    r=$((r + 1))
done
# The median of the runs, each pair run back to back: on a shared machine
# one slow run moves a mean far more than a median.
median() { printf '%s\n' $1 | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
a=$(median "$zvpkg_times"); b=$(median "$zvget_times")
printf 'install a %s-package closure: zvpkg -f of the files %s ms, zvget by name from the loopback %s ms, %+d%% (median of %s; target: at most +15%%)\n' \
    "$count" "$a" "$b" $(( (b - a) * 100 / a )) "$runs"
printf '  runs: zvpkg%s; zvget%s\n' "$zvpkg_times" "$zvget_times"
