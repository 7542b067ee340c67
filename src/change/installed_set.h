// The installed set as the rules of a change see it: every package merged
// in an istore with its version, dependencies and conflicts from its
// installed-version record. zv_read_installed hands the same out to C.
#pragma once

#include <string>
#include <vector>

#include "base/read_budget.h"
#include "change/problems.h"
#include "domain/semver_order.h"
#include "zarvane.h"

namespace zv::change {

// One entry of a dependency or conflict list.
struct Relation {
    std::string name;
    SemVer version;
};

std::vector<Relation> relations_of(const zv_dep *list);

struct MergedPackage;
// In the one order of an installed set: by repository, then name, so that
// a set read from the store and one kept from a change are the same
// whatever order a directory lists its entries in.
void sort_merged(std::vector<MergedPackage> &merged);
// The warning about a merged package without a readable record.
Problem record_warning(const MergedPackage &pkg, const std::string &where);

struct MergedPackage {
    std::string repo;
    std::string name;
    SemVer version;
    std::vector<Relation> deps;
    std::vector<Relation> confs;
    bool has_record = false;
    // Without a record: it is there but cannot be read (or names another
    // package), rather than missing.
    bool record_unreadable = false;
    // It came as a dependency of another package, not asked for (its
    // version has the dependency mark beside its record).
    bool dependency = false;

    std::string label() const { return repo + "/" + name; }
};

// Every package merged in the store of `ctx` (`where` names the istore in
// problems), in the order of sort_merged, and so are the warnings. A package without a record, or whose record cannot be read
// or names another package, counts as having no dependencies and no
// conflicts, with a warning naming it; its version is then the one its
// version directory is named by. The store is walked without following a
// symbolic link, and each record is read as zv_read_record reads it (no
// link followed, regular files of a bounded size only), from the
// descriptors of the walk and through one descriptor of its own, so that
// a user's istore is read as untrusted input. The walk and the records
// take what they cost from `budget`: once it is spent, the walk stops,
// and nothing is returned and no problem added (the istore counts as
// unreadable, which the caller tells by budget.spent()).
std::vector<MergedPackage> read_merged_packages(const zv_context &ctx, const std::string &where,
                                                ReadBudget &budget, Problems &problems);

// The version text of a merged package ("1.0.0"), read from the name of
// its version directory in the context's store; empty when none is found.
// With several versions, the one the store lists first, as removal takes.
std::string merged_version_text(const zv_context &ctx, const char *repo, const char *name);

} // namespace zv::change
