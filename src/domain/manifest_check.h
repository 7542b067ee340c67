// What a manifest must say before a package can be built or installed:
// zvpack, the repository tools and every change of an istore judge it
// here.
#pragma once

#include "zarvane.h"

namespace zv {

// What keeps a manifest from describing an installable package (a missing
// or unusable name or repository, no version, a prerelease that cannot be
// used), or nullptr when it is fine. A version still at -1.-1.-1 (as a
// reader that starts there leaves it without PKG_VER) is no version.
const char *manifest_problem(const zv_pkg &pkg);

} // namespace zv
