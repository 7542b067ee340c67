#!/bin/sh
# A scripted tour of the Zarvane tools: usage: scripts/demo.sh [BUILD_DIR]
#
# It runs as root in a private mount namespace with fresh tmpfs mounts on
# /zarvane and /tmp, so nothing it does reaches the host (only the empty
# mount point /zarvane is created on the host when it is missing). It
# prints every command before running it and ends non-zero if any fails.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
tools=$build/tools

if [ "${ZV_DEMO_INSIDE:-}" != 1 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "demo: run me as root (for example: sudo make demo); I work in a private mount namespace" >&2
        exit 1
    fi
    # The tour's own /zarvane would hide a checkout that lives there.
    for dir in "$here" "$build"; do
        case "$dir/" in
        /zarvane/*)
            echo "demo: $dir must lie outside /zarvane" >&2
            exit 1 ;;
        esac
    done
    for tool in zvpkg zvsys zvstore zvpack zvquery zvrepo zvget zvd; do
        [ -x "$tools/$tool" ] || { echo "demo: $tools/$tool is not built (run make build)" >&2; exit 1; }
    done
    [ -d /zarvane ] || mkdir /zarvane
    exec env ZV_DEMO_INSIDE=1 unshare -m sh "$here/scripts/demo.sh" "$build"
fi

# From here on we are alone in our mount namespace. Nothing is mounted
# unless the mounts were first made private, so a failure here stops
# before touching anything.
mount --make-rprivate /
mount -t tmpfs -o mode=0755 zvdemo /zarvane
# A checkout or build below /tmp stays reachable: it is held open across
# the new mount and bound back at its own path inside the fresh /tmp.
exec 8<"$here" 9<"$build"
mount -t tmpfs -o mode=1777 zvdemo /tmp
for keep in "8 $here" "9 $build"; do
    fd=${keep%% *} dir=${keep#* }
    case "$dir/" in
    /tmp/*)
        if [ ! -d "$dir" ]; then
            mkdir -p "$dir"
            # --no-canonicalize: the fd link must not be resolved by name,
            # which would now name the new, empty directory.
            mount --no-canonicalize --bind "/proc/$$/fd/$fd" "$dir"
        fi ;;
    esac
done
exec 8<&- 9<&-

trap 'status=$?; [ $status -eq 0 ] || printf "\n*** demo: a step failed (exit status %s) ***\n" "$status" >&2' EXIT

step() { printf '\n==> %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }
# zvpkg works on the istore of the user that called sudo; the demo plays
# uid 1000 the same way.
as_user() { printf '$ SUDO_UID=1000 %s\n' "$*"; SUDO_UID=1000 "$@"; }

PATH=$tools:$PATH
export PATH
work=/tmp/zvdemo
links=/zarvane/usr/links/1000
mkdir -p "$work/pkgs" "$work/src"
cd "$work"

step "Create the istore of uid 1000"
run zvstore -n 1000

step "Build the two example packages with zvpack"
run zvpack "$here/examples/zvgreet" -o pkgs
run zvpack "$here/examples/zvhello" -o pkgs
run zvquery -i pkgs/zvhello-1.0.0.tar.gz

step "Merge both for uid 1000, in one transaction"
as_user zvpkg -V -f pkgs/zvgreet-1.0.0.tar.gz pkgs/zvhello-1.0.0.tar.gz

step "Run the program through the links tree"
run "$links/bin/zvhello"

step "What is installed: the index and the links"
as_user zvquery -l
run find "$links" -type l -printf '%P -> %l\n'
as_user zvquery -o "$links/bin/zvhello"
as_user zvquery -o "$links/share/zvgreet/greeting"

step "Build version 1.1.0 of zvhello and update to it"
run cp -R "$here/examples/zvhello" src/zvhello
run sed -i -e 's/^PKG_VER = "1.0.0";/PKG_VER = "1.1.0";/' src/zvhello/manifest.zvpm.cfg
run sed -i -e 's/^VERSION=1.0.0$/VERSION=1.1.0/' src/zvhello/files/usr/bin/zvhello
run zvpack src/zvhello -o pkgs
as_user zvpkg -u pkgs/zvhello-1.1.0.tar.gz
run "$links/bin/zvhello"
as_user zvquery -l

step "Remove zvhello"
as_user zvpkg -x zvhello
as_user zvquery -l
run test ! -e "$links/bin/zvhello"

step "Remove zvgreet too: the istore of uid 1000 is empty again"
as_user zvpkg -x zvgreet
as_user zvquery -l

step "Publish zvgreet and zvhello 1.0.0 in a signed repository; install zvhello by name"
run zvrepo --keygen "$work/key"
run zvrepo -s "$work/key.sec" "$work/repo" pkgs/zvgreet-1.0.0.tar.gz pkgs/zvhello-1.0.0.tar.gz
run mkdir -p "$work/conf/keys"
run cp "$work/key.pub" "$work/conf/keys/demo.pub"
printf '$ echo file://%s/repo > %s/conf/repositories\n' "$work" "$work"
echo "file://$work/repo" > "$work/conf/repositories"
as_user zvget --config "$work/conf" --search hello
as_user zvget --config "$work/conf" --dry-run zvhello
# zvgreet comes along as zvhello's dependency.
as_user zvget --config "$work/conf" zvhello
run "$links/bin/zvhello"

step "Publish zvhello 1.1.0: the next upgrade sees it"
run zvrepo -s "$work/key.sec" "$work/repo" pkgs/zvhello-1.1.0.tar.gz
as_user zvget --config "$work/conf" --upgrade
run "$links/bin/zvhello"

step "Roll the upgrade back; the history shows every change"
as_user zvpkg --rollback
run "$links/bin/zvhello"
as_user zvquery --history
# What a rollback took back is held: upgrades leave it until it is released.
as_user zvget --config "$work/conf" --upgrade
as_user zvget --config "$work/conf" --release zvhello

step "Remove zvhello; zvgreet came only as its dependency, so it goes as an orphan"
as_user zvpkg -x zvhello
as_user zvpkg -n -x --orphans
as_user zvpkg -x --orphans
as_user zvquery -l

step "Without root: zvd changes a user's own istore for the uid the kernel names"
# In this namespace only: /etc and /var seen through overlays (an account
# for uid 1000 when the machine has none, the system's repository
# configuration), zvd on a socket of the demo's own.
for dir in /etc /var; do
    mkdir -p "/tmp/overlay$dir/upper" "/tmp/overlay$dir/work"
    mount -t overlay zvdemo -o "lowerdir=$dir,upperdir=/tmp/overlay$dir/upper,workdir=/tmp/overlay$dir/work" "$dir"
done
getent passwd 1000 >/dev/null || echo "zvdemo:x:1000:1000:zvd demo:/nonexistent:/usr/sbin/nologin" >> /etc/passwd
getent group 1000 >/dev/null || echo "zvdemo:x:1000:" >> /etc/group
run mkdir -p /etc/zarvane/keys
run cp "$work/conf/repositories" /etc/zarvane/repositories
run cp "$work/key.pub" /etc/zarvane/keys/demo.pub
printf '$ zvd --foreground --socket %s/zvd.socket &\n' "$work"
zvd --foreground --socket "$work/zvd.socket" &
zvd_pid=$!
trap 'status=$?; kill "$zvd_pid" 2>/dev/null || true; [ $status -eq 0 ] || printf "\n*** demo: a step failed (exit status %s) ***\n" "$status" >&2' EXIT
tries=0
while [ ! -S "$work/zvd.socket" ]; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { echo "demo: zvd did not start" >&2; exit 1; }
    sleep 0.1
done
# uid 1000 itself, without root and without sudo.
as_1000() {
    printf '$ (as uid 1000) %s\n' "$*"
    setpriv --reuid=1000 --regid=1000 --clear-groups env -u SUDO_UID -u SUDO_GID \
        ZV_SOCKET="$work/zvd.socket" "$@"
}
as_1000 zvget zvhello
as_1000 zvquery -l
run "$links/bin/zvhello"
as_1000 zvpkg -x zvhello
as_1000 zvpkg -f pkgs/zvhello-1.1.0.tar.gz
run "$links/bin/zvhello"
as_1000 zvpkg --rollback
as_1000 zvquery -l
run kill "$zvd_pid"
wait "$zvd_pid" || true

step "Back the istore up and list the backup"
run zvstore -b 1000 "$work/backup.tar.gz"
run tar -tvzf "$work/backup.tar.gz"

step "Delete the istore"
run zvstore -x 1000
run test ! -e /zarvane/usr/store/1000

printf '\nThe demo ran every step successfully.\n'
