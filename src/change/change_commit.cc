// Making a change that was planned: each package in the stage, in the
// order it was added, then one commit. The first failure throws the stage
// away, and the istore is as it was.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "domain/result_texts.h"
#include "domain/results.h"
#include "change/handle.h"
#include "change/installed_cache.h"
#include "change/problem_texts.h"
#include "istoreutils/install.h"
#include "istoreutils/record_format.h"
#include "transaction/commit.h"
#include "transaction/spare.h"

namespace zv::change {
namespace {

// Hands an installation's progress to the sink, named after what it
// installs.
struct ProgressRelay {
    const zv_change &change;
    std::string text;

    static void report(const zv_progress *progress, void *user)
    {
        const auto *relay = static_cast<const ProgressRelay *>(user);
        relay->change.tell(ZV_EVENT_PROGRESS, relay->text, progress);
    }
};

// Writes (or, without `dependency`, removes) the dependency mark of the
// version `version` of repo/name beside its record in the stage's store;
// `label` names the package in the failure.
bool set_mark(zv_change &change, const std::string &repo, const std::string &name,
              const zv_semver &version, bool dependency, const std::string &label,
              Problems &problems)
{
    Path repo_dir;
    repo_dir.format("%s/%s", change.istore.store, repo.c_str());
    UniqueFd repo_fd(::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    PathBuffer<256> dir_name;
    format_version_dir(dir_name, name.c_str(), version);
    // What the commit brings the spare up to date with.
    if (repo_fd && txn::note_touched(&change.istore, repo.c_str(), name.c_str()) != txn::kNoteFailed &&
        (dependency ? record::write_dependency_mark(repo_fd.get(), dir_name.c_str())
                    : record::remove_dependency_mark(repo_fd.get(), dir_name.c_str())) == 0)
        return true;
    const std::string why = "the reason of " + label + " could not be written (" +
                            std::strerror(errno) + ")";
    problems.add(texts::commit_failed(change.where, why.c_str()));
    return false;
}

bool install(zv_change &change, const Item &item, Problems &problems)
{
    change.step("Installing " + item.label + " from " + item.operand);
    ProgressRelay relay{change, "Installing " + item.label};
    InstallFailure failure;
    int result = install_package(&change.istore, ArchiveSource{nullptr, item.copy.get()},
                                 change.sink ? &ProgressRelay::report : nullptr, &relay, &failure,
                                 item.unpacked ? &item.unpacked->payload : nullptr);
    change.tell(ZV_EVENT_DONE, relay.text, nullptr);
    // Memory that ran out is said as such by the handle's boundary, which
    // throws the stage away.
    if (result != kInstallOk && failure.error == ENOMEM)
        throw std::bad_alloc();
    if (result != kInstallOk) {
        problems.add(texts::install_failed(item.label, item.operand, install_result_text(result),
                                           failure.member, failure.cause));
        return false;
    }
    return true;
}

// The old version goes first: X.Y.Z-PRE and X.Y.Z share a version
// directory, so an update between them replaces it.
bool update(zv_change &change, const Item &item, Problems &problems)
{
    const zv_pkg &pkg = item.manifest.pkg;
    const std::string old_label = std::string(pkg.repo) + "/" + pkg.name + " " + item.old_version;
    change.step("Removing " + old_label);
    int removed = zv_remove_pkg(&change.istore, pkg.name, pkg.repo);
    if (removed != kRemoveOk) {
        problems.add(texts::update_remove_failed(old_label, remove_result_text(removed)));
        return false;
    }
    return install(change, item, problems);
}

bool remove(zv_change &change, const Item &item, Problems &problems)
{
    for (size_t i = 0; i < item.repos.size(); ++i) {
        const std::string label = item.removal_label(i);
        change.step("Removing " + label);
        int removed = zv_remove_pkg(&change.istore, item.operand.c_str(), item.repos[i].c_str());
        if (removed != kRemoveOk) {
            problems.add(texts::remove_failed(label, remove_result_text(removed)));
            return false;
        }
    }
    return true;
}

} // namespace

int commit(zv_change &change, Problems &problems)
{
    if (change.state != State::Planned || change.dry_run())
        return ZV_CHANGE_MISUSE;
    // Orphans or reasons that are none: there is nothing to commit.
    if ((change.orphans || !change.reasons.empty()) && change.steps.empty()) {
        change.release();
        change.state = State::Committed;
        return ZV_CHANGE_OK;
    }
    bool ok = true;
    if (change.rollback) {
        ok = apply_rollback(change, problems);
    } else {
        for (const auto &item : change.items) {
            switch (item->op) {
            case Operation::Merge: ok = install(change, *item, problems); break;
            case Operation::Update: ok = update(change, *item, problems); break;
            case Operation::Remove: ok = remove(change, *item, problems); break;
            }
            if (!ok)
                break;
        }
        for (const PlannedChange &planned : change.changes)
            if (ok && planned.dependency && planned.incoming)
                ok = set_mark(change, planned.repo, planned.name, planned.incoming->version, true,
                              planned.label, problems);
        for (const ReasonChange &r : change.reason_changes) {
            const zv_semver version{r.version.major, r.version.minor, r.version.patch, nullptr};
            if (ok)
                ok = set_mark(change, r.repo, r.name, version, r.dependency,
                              r.repo + "/" + r.name + " " + r.version.text(), problems);
        }
    }
    if (!ok) {
        change.release();
        change.state = State::Refused;
        return ZV_CHANGE_REFUSED;
    }
    // Every payload is in the stage, or was never moved there.
    change.drop_unpacked();
    // The next change of the istore reads what it holds from here.
    (void)txn::prepare_installed(&change.istore, installed_text_after(change));
    change.step("Committing the transaction on " + change.where);
    // The commit releases the lock: a second descriptor of it keeps the
    // lock until the holds follow the commit (a flock belongs to the open
    // file, which stays open while either descriptor does).
    UniqueFd lock(::fcntl(change.istore.lock_fd, F_DUPFD_CLOEXEC, 0));
    // Everything in the stage came from the library's own operations.
    int committed = txn::commit_stage(&change.istore, true);
    if (committed == kTxnOk || committed == kTxnCommittedLinksIncomplete) {
        change.holding = false;
        change.state = State::Committed;
        if (!lock || !settle_holds(change))
            problems.add(texts::holds_not_settled(change.where, change.rollback != nullptr));
        lock.reset();
        if (committed == kTxnOk)
            return ZV_CHANGE_OK;
        problems.add(texts::links_incomplete(change.scope, change.uid));
        return ZV_CHANGE_INCOMPLETE;
    }
    problems.add(texts::commit_failed(change.where, commit_result_text(committed)));
    change.release();
    change.state = State::Refused;
    return ZV_CHANGE_REFUSED;
}

} // namespace zv::change
