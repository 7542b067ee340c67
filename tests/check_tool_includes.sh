#!/bin/sh
# The tools see the library through its public headers (include/zarvane*.h),
# the toolkit and the domain rules alone: a quoted include in tools/ names
# a public header, a header of tools/common, base/NAME.h or domain/NAME.h. Their include path already refuses
# anything else of src; this also catches a relative path that climbs out.
# Downloads, signatures and resolution are libzarvane-repo's: no tool
# includes libcurl, libsodium or libsolv.
# Usage: check_tool_includes.sh TOOLS_DIR
set -eu
tools=$1
bad=$(grep -rn --include='*.cc' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$tools" |
      grep -v -E '#[[:space:]]*include[[:space:]]*"(zarvane(_[a-z]+)?\.h|(base|domain)/[a-z0-9_]+\.h|[a-z0-9_]+\.h)"' || true)
if [ -n "$bad" ]; then
  echo "tools include what is neither a public header, the toolkit, the domain nor tools/common:" >&2
  echo "$bad" >&2
  exit 1
fi
# A bare name must be a header of the tools' own tree (not one of src
# found some other way).
for name in $(grep -rhoE --include='*.cc' --include='*.h' '#[[:space:]]*include[[:space:]]*"[a-z0-9_]+\.h"' "$tools" |
              sed -E 's/.*"([a-z0-9_]+\.h)"/\1/' | sort -u); do
  case $name in zarvane.h|zarvane_*.h) continue ;; esac
  [ -n "$(find "$tools" -name "$name" -print -quit)" ] || {
    echo "tools include $name, which is not in the tools' tree" >&2
    exit 1
  }
done
network=$(grep -rn --include='*.cc' --include='*.h' -E '#[[:space:]]*include[[:space:]]*[<"](curl/|sodium|solv/)' "$tools" || true)
if [ -n "$network" ]; then
  echo "tools include libcurl, libsodium or libsolv, which are libzarvane-repo's:" >&2
  echo "$network" >&2
  exit 1
fi
echo "tool includes: only the public headers, base/, domain/ and the tools' own headers"
