// What the tools know of the packages merged in an istore when they plan
// a change: each package's version, dependencies and conflicts, from its
// installed-version record.
#pragma once

#include <string>
#include <vector>

#include "domain/semver_order.h"
#include "zarvane.h"

namespace zvtools {

// One entry of a dependency or conflict list.
struct Relation {
    std::string name;
    zv::SemVer version;
};

std::vector<Relation> relations_of(const zv_dep *list);

struct MergedPackage {
    std::string repo;
    std::string name;
    zv::SemVer version;
    std::vector<Relation> deps;
    std::vector<Relation> confs;
    bool has_record = false;

    std::string label() const { return repo + "/" + name; }
};

// Every package merged in the store of `ctx` (`where` names the istore in
// messages). A package without a record, or whose record cannot be read
// or names another package, counts as having no dependencies and no
// conflicts, with a warning naming it; its version is then the one its
// version directory is named by. The store is walked without following a
// symbolic link, and records are read as zv_read_record reads them (no
// link followed, regular files of a bounded size only), so that a user's
// istore can be read as untrusted input.
std::vector<MergedPackage> read_merged_packages(const zv_context &ctx, const std::string &where);

} // namespace zvtools
