#!/bin/sh
# Compares the dynamic symbols that the shared library defines with the
# list of the documented API: nothing may leave the library beyond it.
# Every listed name must be defined, and nothing else may be.
lib=$1 list=$2
# The linker's own boundary symbols (__bss_start, _edata, _end, _init,
# _fini) and the sanitizer's ODR indicators are not part of any API.
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' |
  grep -vxE '__bss_start|_edata|_end|_init|_fini|__odr_asan\..*' | sort -u)
extra=$(printf '%s\n' "$actual" | grep -vxF -f "$list")
if [ -n "$extra" ]; then
  echo "symbols exported beyond the API:"; printf '%s\n' "$extra"; exit 1
fi
missing=$(printf '%s\n' "$actual" | grep -vxF -f - "$list" || true)
if [ -n "$missing" ]; then
  echo "API names not defined:"; printf '%s\n' "$missing"; exit 1
fi
exit 0
