// The change handle: what a change holds from zv_change_open to
// zv_change_close, shared by the files that add to it (change_add.cc),
// judge it (change_plan.cc) and make it (change_commit.cc).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/read_budget.h"
#include "base/unique_fd.h"
#include "change/archive_shape.h"
#include "change/installed_cache.h"
#include "change/installed_set.h"
#include "change/plan.h"
#include "change/problems.h"
#include "change/unpack_dir.h"
#include "transaction/generation.h"
#include "zarvane_change.h"

namespace zv::change {

// A manifest read into a record, released with it. The version starts at
// -1.-1.-1: a manifest that sets no PKG_VER leaves it there, which tells
// "no version" apart from "0.0.0".
struct OwnedPkg {
    zv_pkg pkg{};
    OwnedPkg() { pkg.version.major = pkg.version.minor = pkg.version.patch = -1; }
    OwnedPkg(const OwnedPkg &) = delete;
    OwnedPkg &operator=(const OwnedPkg &) = delete;
    ~OwnedPkg() { zv_free_pkg(&pkg); }
};

// One package the change merges, updates or removes.
struct Item {
    Operation op;
    std::string operand;             // Remove: the name; else the file's label
    UniqueFd copy;                   // Merge and Update: the private copy
    // Merge and Update: its payload, unpacked when the copy was read
    // (null when it was not, or not whole).
    std::unique_ptr<UnpackedVersion> unpacked;
    OwnedPkg manifest;               // Merge and Update
    PathShape shape;                 // Merge and Update: what it publishes
    std::string label;               // "repo/name version" once known
    std::string old_version;         // Update: the version it replaces
    bool downgrade = false;          // Update: to an older version
    std::vector<std::string> repos;     // Remove: the repositories it goes from
    std::vector<std::string> versions;  // Remove: the version it has in each
    // Rollback: the package comes back from what the last commit kept
    // (Merge and Update), or goes from its one repository (Remove).
    bool rollback = false;
    // Merge and Update: a zv_merge_reason. Remove: an orphan, from its
    // one repository (repos[0]).
    int reason = ZV_REASON_AS_BEFORE;
    bool orphan = false;

    const char *name() const { return op == Operation::Remove ? operand.c_str() : manifest.pkg.name; }
    // Remove: "repo/name version" of what goes from repos[i].
    std::string removal_label(size_t i) const { return repos[i] + "/" + operand + " " + versions[i]; }
};

// One step of a plan that held, with the texts zv_step points into.
struct StepTexts {
    zv_step_kind kind;
    std::string repo, name, version, old_version;
};

enum class State { Adding, Planned, Refused, Committed };

// A merged package that the change gives another reason, as the plan
// found it.
struct ReasonChange {
    std::string repo, name;
    SemVer version;  // as the installed set has it
    bool dependency; // the reason it gets
};

} // namespace zv::change

struct zv_change {
    int scope;
    uint32_t uid;
    unsigned flags;
    std::string where; // "the istore of uid 1000", "the system istore"
    zv_change_sink_fn sink = nullptr;
    void *sink_user = nullptr;

    zv::change::State state = zv::change::State::Adding;
    // Where the packages' payloads are unpacked as they are added (none
    // before the first, nor for a dry run).
    std::unique_ptr<zv::change::UnpackDir> unpack;
    std::vector<std::unique_ptr<zv::change::Item>> items;
    // The orphans go too: zv_change_plan adds their removals.
    bool orphans = false;
    // zv_change_set_reason: the names and the reasons given them, and
    // the merged packages whose reason the plan found to change.
    std::vector<std::pair<std::string, int>> reasons;
    std::vector<zv::change::ReasonChange> reason_changes;
    // The istore judged and changed: its stage while `holding`, the live
    // istore for a dry run.
    zv_context istore{};
    bool holding = false;
    // What the plan may still read of the istore: a user istore's budget
    // for the command, none for the system istore.
    zv::ReadBudget budget = zv::ReadBudget::unlimited();
    std::vector<zv::change::MergedPackage> merged;
    bool merged_kept = false; // `merged` came from the set the last change kept
    // That kept text, and each package of `merged` as its lines in it.
    std::string kept_text;
    std::vector<zv::change::TextSpan> kept_blocks;
    std::vector<zv::change::MergedPackage> system_merged;
    std::vector<zv::change::PlannedChange> changes;
    std::vector<zv::change::StepTexts> steps;
    // A rollback: the generation it puts back, as read when it was added.
    std::unique_ptr<zv::txn::Generation> rollback;

    bool dry_run() const { return flags & ZV_CHANGE_DRY_RUN; }

    // Tells the sink that a step begins (with ZV_CHANGE_VERBOSE only).
    void step(const std::string &text) const;
    // Tells the sink anything.
    void tell(zv_event_kind kind, const std::string &text, const zv_progress *progress) const;
    // Throws the stage away and releases the lock, if held, and the
    // payloads unpacked for the commit.
    void release();
    // Removes the payloads unpacked for the commit, and their directory.
    void drop_unpacked();
};

namespace zv::change {

// The three phases, each adding what it finds to `problems`; results as
// zv_change_add_package, zv_change_add_removal, zv_change_plan and
// zv_change_commit give them.
int add_package(zv_change &change, bool update, int fd, const char *label, int reason,
                Problems &problems);
int add_orphans(zv_change &change, Problems &problems);
int set_reason(zv_change &change, const char *name, int reason, Problems &problems);
int add_removal(zv_change &change, const char *name, Problems &problems);
int add_rollback(zv_change &change, Problems &problems);
// With the lock held: whether the generation a rollback was built from is
// still the istore's last change (a refusal added otherwise).
bool rollback_still_holds(const zv_change &change, Problems &problems);
// Puts the generation back into the stage.
bool apply_rollback(zv_change &change, Problems &problems);
int plan(zv_change &change, Problems &problems);
int commit(zv_change &change, Problems &problems);
// After a commit, with the istore's lock still held: the holds as the
// committed steps leave them (change/holds.cc). False when they could not
// be written.
bool settle_holds(const zv_change &change);

} // namespace zv::change
