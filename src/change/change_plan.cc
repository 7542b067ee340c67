// Judging a change: each package on its own against the istore, then the
// rules over all of them. Every package is judged before anything
// changes, so that every refusal is named and the dry run says what the
// real run would.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/layout.h"
#include "domain/result_texts.h"
#include "domain/results.h"
#include "change/handle.h"
#include "change/installed_cache.h"
#include "change/orphans.h"
#include "change/problem_texts.h"
#include "transaction/spare.h"

namespace zv::change {
namespace {

// The stage of the istore, the lock directory made first so that its
// failure has a text of its own.
int start_transaction(zv_context *ctx, int scope, uint32_t uid)
{
    if (layout::make_lock_dir() != 0)
        return kLockDirFailed;
    ctx->lock_fd = -1;
    int started = zv_init_stage_context(ctx, scope, uid);
    // One index rebuild at the commit for every package of the change,
    // not one for each; and what killed changes left unpacked goes, as
    // their stages went.
    if (started == kTxnOk) {
        (void)zv_defer_index_rebuild(ctx);
        sweep_unpack_dirs(scope, uid);
    }
    return started;
}

// Owner of the repositories zv_find_pkg_repos gives.
struct RepoList {
    zv_repo_list list{};
    RepoList(const zv_context &ctx, const char *name) : list(zv_find_pkg_repos(&ctx, name)) {}
    ~RepoList() { zv_free_repo_list(&list); }
    RepoList(const RepoList &) = delete;
    RepoList &operator=(const RepoList &) = delete;

    bool contains(const char *repo) const
    {
        for (size_t i = 0; i < list.count; ++i)
            if (std::strcmp(list.repos[i], repo) == 0)
                return true;
        return false;
    }
};

const MergedPackage *merged_package(const zv_change &change, const char *repo, const char *name)
{
    for (const MergedPackage &pkg : change.merged)
        if (pkg.repo == repo && pkg.name == name)
            return &pkg;
    return nullptr;
}

void add_change(zv_change &change, const Item &item)
{
    const zv_pkg &pkg = item.manifest.pkg;
    PlannedChange planned{item.op, pkg.repo, pkg.name, item.label, &pkg, &item.shape};
    // An update keeps the reason of what it replaces unless it is given.
    const MergedPackage *replaced =
        item.op == Operation::Update ? merged_package(change, pkg.repo, pkg.name) : nullptr;
    planned.dependency = item.reason == ZV_REASON_DEPENDENCY ||
                         (item.reason == ZV_REASON_AS_BEFORE && replaced && replaced->dependency);
    change.changes.push_back(std::move(planned));
}

// The reasons given: to what the change merges or updates of the name,
// else to its merged packages whose reason they change.
void apply_reasons(zv_change &change)
{
    for (const auto &[name, reason] : change.reasons) {
        bool named = false;
        for (const auto &item : change.items) {
            if (name != item->name())
                continue;
            named = true;
            if (item->op != Operation::Remove)
                item->reason = reason;
        }
        if (named)
            continue;
        const bool dependency = reason == ZV_REASON_DEPENDENCY;
        for (const MergedPackage &pkg : change.merged)
            if (pkg.name == name && pkg.dependency != dependency)
                change.reason_changes.push_back({pkg.repo, pkg.name, pkg.version, dependency});
    }
}

// The removals of the orphans of the installed set as the reasons given
// leave it, each from its one repository; a name the change holds
// already stays as it was asked.
void add_orphan_items(zv_change &change)
{
    std::vector<MergedPackage> merged = change.merged;
    for (MergedPackage &pkg : merged)
        for (const ReasonChange &r : change.reason_changes)
            if (pkg.repo == r.repo && pkg.name == r.name)
                pkg.dependency = r.dependency;
    for (const MergedPackage *orphan : find_orphans(merged)) {
        bool named = false;
        for (const auto &item : change.items)
            named = named || orphan->name == item->name();
        if (named)
            continue;
        auto item = std::make_unique<Item>();
        item->op = Operation::Remove;
        item->operand = orphan->name;
        item->orphan = true;
        item->repos.push_back(orphan->repo);
        change.items.push_back(std::move(item));
    }
}

bool check_merge(zv_change &change, const Item &item, Problems &problems)
{
    const zv_pkg &pkg = item.manifest.pkg;
    if (char *repo = zv_find_pkg_repo(&change.istore, pkg.name)) {
        std::string merged = std::string(repo) + "/" + pkg.name;
        std::free(repo);
        problems.add(texts::already_merged(item.label, merged, change.where));
        return false;
    }
    add_change(change, item);
    return true;
}

bool check_update(zv_change &change, Item &item, Problems &problems)
{
    const zv_pkg &pkg = item.manifest.pkg;
    RepoList repos(change.istore, pkg.name);
    if (repos.list.count == 0) {
        problems.add(texts::not_merged(Operation::Update, item.label, pkg.name, change.where));
        return false;
    }
    if (!repos.contains(pkg.repo)) {
        problems.add(texts::other_repository(item.label, pkg.name, repos.list.repos[0], pkg.repo));
        return false;
    }
    // The merged version as the installed set read it (from its record,
    // a prerelease included), else as its version directory is named.
    const MergedPackage *merged = merged_package(change, pkg.repo, pkg.name);
    SemVer old = merged ? merged->version
                        : SemVer::parse(
                              merged_version_text(change.istore, pkg.repo, pkg.name).c_str());
    item.old_version = old.text();
    int order = compare_versions(SemVer::of(pkg.version), old);
    if (item.rollback) {
        // Back to the version before, whichever way that goes.
        item.downgrade = order < 0;
        add_change(change, item);
        return true;
    }
    if (order == 0) {
        problems.add(texts::same_version(item.label));
        return false;
    }
    if (order < 0 && !(change.flags & ZV_CHANGE_DOWNGRADE)) {
        problems.add(texts::downgrade(item.label, item.old_version));
        return false;
    }
    item.downgrade = order < 0;
    add_change(change, item);
    return true;
}

bool check_remove(zv_change &change, Item &item, Problems &problems)
{
    const char *name = item.operand.c_str();
    RepoList repos(change.istore, name);
    if (item.rollback || item.orphan) {
        // The package the rolled-back change merged, or the orphan, from
        // its repository alone.
        const std::string repo = item.repos.at(0);
        if (!repos.contains(repo.c_str())) {
            problems.add(texts::not_merged(Operation::Remove, item.operand, item.operand,
                                           change.where));
            return false;
        }
        const MergedPackage *merged = merged_package(change, repo.c_str(), name);
        item.versions.assign(1, merged ? merged->version.text()
                                       : merged_version_text(change.istore, repo.c_str(), name));
        change.changes.push_back(
            PlannedChange{Operation::Remove, repo, name, item.removal_label(0)});
        return true;
    }
    if (repos.list.count == 0) {
        problems.add(texts::not_merged(Operation::Remove, item.operand, item.operand, change.where));
        return false;
    }
    // A name merged from several repositories goes from all of them.
    for (size_t i = 0; i < repos.list.count; ++i) {
        const char *repo = repos.list.repos[i];
        const MergedPackage *merged = merged_package(change, repo, name);
        std::string version =
            merged ? merged->version.text() : merged_version_text(change.istore, repo, name);
        item.repos.push_back(repo);
        item.versions.push_back(version);
        change.changes.push_back(
            PlannedChange{Operation::Remove, repo, name, item.removal_label(i)});
    }
    return true;
}

// What the istore holds: from the installed set the last change left,
// when the journal vouches that nothing changed the store since (with the
// warnings a read of the store gives, in its order), else read from the
// store.
std::vector<MergedPackage> read_installed_set(zv_change &change, Problems &problems)
{
    std::vector<MergedPackage> merged;
    if (change.holding && txn::read_vouched_installed(&change.istore, change.kept_text) &&
        parse_installed(change.kept_text, merged, &change.kept_blocks)) {
        for (const MergedPackage &pkg : merged)
            if (!pkg.has_record)
                problems.add(record_warning(pkg, change.where));
        change.merged_kept = true;
        return merged;
    }
    change.kept_text.clear();
    change.kept_blocks.clear();
    return read_merged_packages(change.istore, change.where, change.budget, problems);
}

// The steps of a plan that held, in the order the packages were added.
void make_steps(zv_change &change)
{
    for (const auto &item : change.items) {
        const zv_pkg &pkg = item->manifest.pkg;
        switch (item->op) {
        case Operation::Merge:
            change.steps.push_back(
                StepTexts{ZV_STEP_MERGE, pkg.repo, pkg.name, SemVer::of(pkg.version).text(), {}});
            break;
        case Operation::Update:
            change.steps.push_back(StepTexts{item->downgrade ? ZV_STEP_DOWNGRADE : ZV_STEP_UPDATE,
                                             pkg.repo, pkg.name, SemVer::of(pkg.version).text(),
                                             item->old_version});
            break;
        case Operation::Remove:
            for (size_t i = 0; i < item->repos.size(); ++i)
                change.steps.push_back(StepTexts{ZV_STEP_REMOVE, item->repos[i], item->operand,
                                                 {}, item->versions[i]});
            break;
        }
    }
    for (const ReasonChange &r : change.reason_changes)
        change.steps.push_back(StepTexts{r.dependency ? ZV_STEP_AS_DEPENDENCY : ZV_STEP_ASKED,
                                         r.repo, r.name, r.version.text(), r.version.text()});
}

// A user istore that outgrew its read budget: the change is refused
// before any further rule reads more of it.
int refuse_over_budget(zv_change &change, Problems &problems)
{
    zv_context live;
    zv_init_live_context(&live, change.scope, change.uid);
    problems.add(texts::over_budget(change.where, live.store, change.budget.what_ran_out(), true));
    change.release();
    change.state = State::Refused;
    return ZV_CHANGE_REFUSED;
}

} // namespace

int plan(zv_change &change, Problems &problems)
{
    if (change.state != State::Adding)
        return ZV_CHANGE_MISUSE;
    if (change.dry_run()) {
        // Read only: no lock is taken and no stage is made.
        zv_init_live_context(&change.istore, change.scope, change.uid);
    } else {
        change.step("Starting a transaction on " + change.where);
        int started = start_transaction(&change.istore, change.scope, change.uid);
        if (started != kTxnOk) {
            if (change.istore.lock_fd >= 0)
                zv_abort_transaction(&change.istore);
            change.release();
            change.state = State::Refused;
            problems.add(texts::cannot_start(change.where, start_result_text(started)));
            return ZV_CHANGE_REFUSED;
        }
        change.holding = true;
    }
    if (change.rollback && !rollback_still_holds(change, problems)) {
        change.release();
        change.state = State::Refused;
        return ZV_CHANGE_REFUSED;
    }
    if (change.scope == ZV_SCOPE_USR)
        change.budget = ReadBudget::user_istore();
    change.merged = read_installed_set(change, problems);
    if (change.budget.spent())
        return refuse_over_budget(change, problems);
    apply_reasons(change);
    if (change.orphans)
        add_orphan_items(change);
    if (change.scope == ZV_SCOPE_USR) {
        zv_context system;
        zv_init_live_context(&system, ZV_SCOPE_SYS, 0);
        ReadBudget roots = ReadBudget::unlimited();
        change.system_merged =
            read_merged_packages(system, istore_label(ZV_SCOPE_SYS, 0), roots, problems);
    }
    // The rules judge the packages that passed on their own as well, so
    // that one run names every refusal.
    for (auto &item : change.items) {
        switch (item->op) {
        case Operation::Merge: (void)check_merge(change, *item, problems); break;
        case Operation::Update: (void)check_update(change, *item, problems); break;
        case Operation::Remove: (void)check_remove(change, *item, problems); break;
        }
    }
    PlanInput in{change.istore,  change.scope,         change.where,
                 change.merged,  change.system_merged, change.changes,
                 (change.flags & ZV_CHANGE_NODEPS) != 0, change.budget};
    check_file_conflicts(in, problems);
    if (change.budget.spent())
        return refuse_over_budget(change, problems);
    check_dependencies(in, problems);
    check_dependents(in, problems);
    warn_user_dependents(in, problems);
    if (problems.refused()) {
        // The store stays as it is: the next change reads what this one
        // read of it.
        if (change.holding && !change.merged_kept)
            (void)txn::prepare_installed(&change.istore, format_installed(change.merged), true);
        change.release();
        change.state = State::Refused;
        return ZV_CHANGE_REFUSED;
    }
    make_steps(change);
    change.state = State::Planned;
    return ZV_CHANGE_OK;
}

} // namespace zv::change
