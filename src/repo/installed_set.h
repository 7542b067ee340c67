// What is merged, as the resolver sees it: each package of the istore
// being changed and (for a user's istore) of the system istore, with the
// version, dependencies and conflicts its installed-version record holds.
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
    std::vector<Relation> deps;          // at least these versions
    std::vector<std::string> conflicts;  // by name
};

// The packages merged in the istore of `scope` and `uid`, and for a user
// istore also those of the system istore. Records lie in trees that their
// users may write, so they are read as outside input: a package without a
// usable record (merged before records were kept, unreadable, naming
// another package or version) enters with the name and version of the
// istore's index and no relations, and a relation that names no usable
// package or version is left out; each such case adds a line to
// `warnings`. False with `error` set when an index exists but cannot be
// read.
bool read_installed_set(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                        std::vector<std::string> &warnings, std::string &error);

} // namespace zvrepo
