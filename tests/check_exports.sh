#!/bin/sh
# Compares the dynamic symbols that the shared library defines with the
# list of the documented API: nothing may leave the library beyond it.
# ZV_EXPORTS_COMPLETE=1 also requires every listed name to be defined.
lib=$1 list=$2
# Not API and not ours to hide: ld re-exports its own section boundary
# markers (__bss_start, _edata, _end) when a linked library such as
# libconfig exports them, and AddressSanitizer adds one __odr_asan.<name>
# indicator for every exported global.
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' |
  grep -vxE '__bss_start|_edata|_end|__odr_asan\..*' | sort -u)
extra=$(printf '%s\n' "$actual" | grep -vxF -f "$list")
if [ -n "$extra" ]; then
  echo "symbols exported beyond the API:"; printf '%s\n' "$extra"; exit 1
fi
missing=$(printf '%s\n' "$actual" | grep -vxF -f - "$list" || true)
if [ -n "$missing" ]; then
  echo "API names not (yet) defined:"; printf '%s\n' "$missing"
  [ "${ZV_EXPORTS_COMPLETE:-0}" = 1 ] && exit 1
fi
exit 0
