#!/bin/sh
# libcurl, libsodium and libsolv are linked by libzarvane-repo alone: the
# core library and every tool leave them out, and only the repository
# tools (zvrepo, zvget) link libzarvane-repo. A program that needs no
# network thus loads none of it. No library or tool links libarchive: it
# is loaded when an archive is first read or written.
# Usage: check_linked_libraries.sh LIBZARVANE_REPO LIBZARVANE TOOL...
set -eu
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
repo=$1; shift
needed "$repo" | grep -q '^libcurl\.' || { echo "$repo does not link libcurl"; exit 1; }
status=0
for file in "$@"; do
  name=$(basename "$file")
  bad=$(needed "$file" | grep -E '^lib(curl|sodium|solv)\.' || true)
  case $name in
    zvrepo|zvget) ;;
    *) bad="$bad$(needed "$file" | grep '^libzarvane-repo\.' || true)" ;;
  esac
  if [ -n "$bad" ]; then
    echo "$name links $(echo $bad)"; status=1
  fi
done
for file in "$repo" "$@"; do
  if needed "$file" | grep -q '^libarchive\.'; then
    echo "$(basename "$file") links libarchive"; status=1
  fi
done
[ $status -eq 0 ] && echo "libcurl, libsodium and libsolv: linked by libzarvane-repo alone; libarchive by none"
exit $status
