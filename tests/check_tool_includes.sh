#!/bin/sh
# The tools see the libraries through their public headers (include/) and
# the base toolkit alone: a quoted include in tools/ names a public
# header, a header of tools/common, or base/NAME.h. Their include path
# already refuses anything else of src; this also catches a relative path
# that climbs out. Downloads, signatures and resolution are
# libzarvane-repo's: no tool includes libcurl, libsodium or libsolv.
# Usage: check_tool_includes.sh TOOLS_DIR [INCLUDE_DIR]
set -eu
tools=$1
public=${2:-$tools/../include}
bad=$(grep -rn --include='*.cc' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$tools" |
      grep -v -E '#[[:space:]]*include[[:space:]]*"(base/[a-z0-9_]+\.h|[a-z0-9_]+\.h)"' || true)
if [ -n "$bad" ]; then
  echo "tools include what is neither a public header, the base nor tools/common:" >&2
  echo "$bad" >&2
  exit 1
fi
# A bare name must be a public header or one of the tools' own tree (not
# one of src found some other way).
for name in $(grep -rhoE --include='*.cc' --include='*.h' '#[[:space:]]*include[[:space:]]*"[a-z0-9_]+\.h"' "$tools" |
              sed -E 's/.*"([a-z0-9_]+\.h)"/\1/' | sort -u); do
  [ -f "$public/$name" ] || [ -n "$(find "$tools" -name "$name" -print -quit)" ] || {
    echo "tools include $name, which is neither a public header nor in the tools' tree" >&2
    exit 1
  }
done
network=$(grep -rn --include='*.cc' --include='*.h' -E '#[[:space:]]*include[[:space:]]*[<"](curl/|sodium|solv/)' "$tools" || true)
if [ -n "$network" ]; then
  echo "tools include libcurl, libsodium or libsolv, which are libzarvane-repo's:" >&2
  echo "$network" >&2
  exit 1
fi
echo "tool includes: only the public headers, base/ and the tools' own headers"
