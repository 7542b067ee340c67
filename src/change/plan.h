// The plan of one change: everything it does to an istore, judged as a
// whole before anything is changed, so that the real run and the dry run
// give the same refusals and warnings. Each rule lives in a file of its
// own (file_conflicts, dependencies, dependents, user_dependents) and
// works on this view of the istore before and after the change.
#pragma once

#include <string>
#include <vector>

#include "base/read_budget.h"
#include "domain/semver_order.h"
#include "change/archive_shape.h"
#include "change/installed_set.h"
#include "change/problems.h"
#include "zarvane.h"

namespace zv::change {

enum class Operation { Merge, Update, Remove };

// One change of the plan. A removal takes one repository's package; an
// update replaces the merged package of its repository.
struct PlannedChange {
    Operation op;
    std::string repo;
    std::string name;
    std::string label;                  // "repo/name version" of what comes or goes
    const zv_pkg *incoming = nullptr;   // Merge and Update: the archive's manifest
    const PathShape *shape = nullptr;   // Merge and Update: what it publishes
    bool dependency = false;            // Merge and Update: it comes as a dependency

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
    // What the walks of `istore` may still read (a user istore's budget,
    // unlimited for the system's).
    ReadBudget &budget;
};

// Whether the merged package leaves the istore with this change (removed,
// or replaced by an update of its repository).
bool goes(const PlanInput &in, const MergedPackage &pkg);

// The change that removes or replaces a package named `name`, or null.
const PlannedChange *change_of(const PlanInput &in, const std::string &name);

// A package that meets dependencies once the change is done.
struct Provider {
    std::string label;     // "repo/name"
    SemVer version;
    std::string where;     // where it is (or "this command line")
};

// The packages named `name` that are there after the change: in the
// istore, from the change itself, and (user scope) in the system istore.
std::vector<Provider> providers_after(const PlanInput &in, const std::string &name);

// True when one of `providers` has `version` or a higher one.
bool meets(const std::vector<Provider> &providers, const SemVer &version);

// The rules, each adding its refusals and warnings to `problems`.
void check_file_conflicts(const PlanInput &in, Problems &problems);
void check_dependencies(const PlanInput &in, Problems &problems);
void check_dependents(const PlanInput &in, Problems &problems);
void warn_user_dependents(const PlanInput &in, Problems &problems);

} // namespace zv::change
