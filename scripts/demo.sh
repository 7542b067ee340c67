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
    for tool in zvpkg zvsys zvstore zvpack zvquery; do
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

step "Publish both packages in a signed repository; install zvhello by name"
run zvrepo --keygen "$work/key"
run zvrepo -s "$work/key.sec" "$work/repo" pkgs/zvgreet-1.0.0.tar.gz pkgs/zvhello-1.1.0.tar.gz
run mkdir -p "$work/conf/keys"
run cp "$work/key.pub" "$work/conf/keys/demo.pub"
printf '$ echo file://%s/repo > %s/conf/repositories\n' "$work" "$work"
echo "file://$work/repo" > "$work/conf/repositories"
as_user zvget --config "$work/conf" --search hello
as_user zvget --config "$work/conf" --dry-run zvhello
as_user zvget --config "$work/conf" zvhello
run "$links/bin/zvhello"
as_user zvpkg -x zvhello

step "Back the istore up and list the backup"
run zvstore -b 1000 "$work/backup.tar.gz"
run tar -tvzf "$work/backup.tar.gz"

step "Delete the istore"
run zvstore -x 1000
run test ! -e /zarvane/usr/store/1000

printf '\nThe demo ran every step successfully.\n'
