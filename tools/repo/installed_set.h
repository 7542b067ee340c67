// What is merged, as the resolver sees it: names and versions from the
// current index files of the istore being changed and of the system
// istore. (Dependencies of merged packages are not recorded there yet;
// this is the one place to read them from once they are.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index_format.h"

namespace zvrepo {

struct InstalledPackage {
    std::string repo;
    std::string name;
    Version version;
    bool in_target = true;  // false: merged in the system istore, not changed by this run
};

// The packages merged in the istore of `scope` and `uid`, and for a user
// istore also those of the system istore. False with `error` set when an
// index exists but cannot be read.
bool read_installed_set(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                        std::string &error);

} // namespace zvrepo
