// What the resolver takes as merged in an istore: libzarvane's one reader
// of the installed set (zv_read_installed of zarvane_change.h), the same
// one the change rules use, turned into the resolver's records.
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
    bool held = false;  // in the target: held at this version since a rollback
};

// The packages of the istore of `scope` and `uid` (and, for a user's,
// the system istore's, not in the target), with a line in `warnings` for
// each package whose record cannot be used (it then has no relations and
// the version its version directory is named by). The target's packages
// that are held at the version merged (zv_read_holds of zarvane_change.h)
// are marked so; holds that cannot be read (without root, or damaged)
// hold nothing, and a line in `warnings` says so. False with `error` set
// when memory runs out or the arguments are bad.
bool resolver_input(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                    std::vector<std::string> &warnings, std::string &error);

// The line that says a held package stays where it is, and how to update
// it: "core/app is held at 1.0.0 since a rollback; name it (zvget app) or
// release it (zvget --release app) to update it".
std::string held_line(const InstalledPackage &package, int scope);

} // namespace zvrepo
