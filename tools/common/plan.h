// The plan of one command line: every change it makes to an istore,
// judged as a whole before anything is changed, so that the real run and
// the dry run give the same refusals and warnings. Each rule lives in a
// file of its own (file_conflicts, dependency_check, dependents) and
// works on this view of the istore before and after the command line.
#pragma once

#include <string>
#include <vector>

#include "engine.h"
#include "link_conflicts.h"
#include "merged_packages.h"
#include "zarvane.h"

namespace zvtools {

// One change of the command line. A removal takes one repository's
// package; an update replaces the merged package of its repository.
struct PlannedChange {
    Operation op;
    std::string repo;
    std::string name;
    std::string label;                  // "repo/name version" of what comes or goes
    const zv_pkg *incoming = nullptr;   // Merge and Update: the archive's manifest
    const PathShape *shape = nullptr;   // Merge and Update: what it publishes

    std::string package() const { return repo + "/" + name; }
};

struct PlanInput {
    const zv_context &istore;   // the istore changed (live for a dry run, else its stage)
    int scope;                  // ZV_SCOPE_USR or ZV_SCOPE_SYS
    std::string where;          // "the istore of uid 1000", "the system istore"
    const std::vector<MergedPackage> &merged;  // what `istore` holds now
    // User scope: what the system istore holds, which meets dependencies
    // too; empty for the system scope.
    const std::vector<MergedPackage> &system;
    const std::vector<PlannedChange> &changes;
    bool nodeps;                // unmet dependencies warn instead of refusing
};

// "Cannot merge LABEL", "Cannot update to LABEL", "Cannot remove LABEL".
std::string refusal_start(const PlannedChange &change);

// Whether the merged package leaves the istore with this command line
// (removed, or replaced by an update of its repository).
bool goes(const PlanInput &in, const MergedPackage &pkg);

// A package that meets dependencies once the command line is done.
struct Provider {
    std::string label;     // "repo/name"
    zv::SemVer version;
    std::string where;     // where it is (or "this command line")
};

// The packages named `name` that are there after the command line: in the
// istore, from the command line, and (user scope) in the system istore.
std::vector<Provider> providers_after(const PlanInput &in, const std::string &name);

// True when one of `providers` has `version` or a higher one.
bool meets(const std::vector<Provider> &providers, const zv::SemVer &version);

// Joins up to `limit` texts with ", " and adds " and N more" for the rest.
std::string listing(const std::vector<std::string> &texts, size_t limit);

} // namespace zvtools
