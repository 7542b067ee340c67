#!/bin/sh
# Formats every manual page of DIR with all of groff's warnings on and
# fails on any warning: an unknown macro or font, a stray font escape
# (\fIPATH\fR typed as "IPATHR" with form feeds), a character groff cannot
# print. A tool's page (section 1) must say under DIAGNOSTICS which lines
# come on which stream.
#
#   sh tests/check_man.sh DIR
set -eu
dir=$1
status=0
found=0
for page in "$dir"/*.[1-9]; do
  [ -e "$page" ] || continue
  found=1
  warnings=$(LC_ALL=C.UTF-8 groff -ww -z -k -t -man "$page" 2>&1) || status=1
  if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    status=1
  fi
  case $page in
    *.1)
      grep -q '^\.SH DIAGNOSTICS$' "$page" || { echo "$page has no DIAGNOSTICS section" >&2; status=1; }
      ;;
  esac
done
[ "$found" = 1 ] || { echo "no manual pages in $dir" >&2; exit 1; }
exit $status
