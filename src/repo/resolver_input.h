// What the resolver takes as merged in an istore. The one place that
// reads it: today through read_installed_set (installed_set.h); once
// libzarvane reads the installed set itself (zv_read_installed of
// zarvane_change.h), this function turns its list into InstalledPackage
// records and installed_set goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "installed_set.h"

namespace zvrepo {

// The packages of the istore of `scope` and `uid` (and, for a user's,
// the system istore's, not in the target), with a line in `warnings` for
// each package whose record cannot be used. False with `error` set when
// the istore cannot be read.
bool resolver_input(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                    std::vector<std::string> &warnings, std::string &error);

} // namespace zvrepo
