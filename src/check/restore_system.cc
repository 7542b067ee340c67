// The checked restore of the system istore from a backup made by
// zv_backup_system (zvsys -b), as one transaction of the system istore.
//
// The backup is judged and unpacked as a user's is (backup_unpack.h),
// with its members at the top ("index", "store", "links"), into a
// private directory inside the transaction's stage, so that whatever
// ends the transaction (a commit, an abort, the recovery after a kill)
// takes it away too. The stage's index and store trees are then replaced
// by the backup's, and the commit, whose stage is a mirror (the spare is
// dropped first) and whose index is rebuilt from the whole store, relinks
// the whole store: the live istore is the old one or the backup's, never
// anything between.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/read_budget.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "change/installed_set.h"
#include "change/plan.h"
#include "check/backup_unpack.h"
#include "check/private_dir.h"
#include "check/restore_events.h"
#include "check/text.h"
#include "check/unpacked_trees.h"
#include "istoreutils/restore_files.h"
#include "domain/layout.h"
#include "domain/result_texts.h"
#include "domain/results.h"
#include "transaction/commit.h"
#include "transaction/stage_paths.h"
#include "zarvane_check.h"

namespace zv::check {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;
constexpr const auto &kTrees = layout::kTreeNames;

// The system istore's stage, aborted unless committed.
struct Stage {
    zv_context ctx{};
    Stage() { ctx.lock_fd = -1; }
    ~Stage()
    {
        if (ctx.lock_fd >= 0)
            (void)zv_abort_transaction(&ctx);
    }
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;
};

// The packages of user istores that the system istore going from what
// is merged now to the backup's unpacked store `store` leaves without a
// dependency, as the change layer's rule for a system change words them:
// a package that goes, or whose version changes, is a removal of the
// merged one and a merge of the backup's.
std::vector<std::string> user_warnings(const std::string &store)
{
    const std::string where = istore_label(ZV_SCOPE_SYS, 0);
    zv_context live;
    zv_init_live_context(&live, ZV_SCOPE_SYS, 0);
    zv_context unpacked{};
    unpacked.scope = ZV_SCOPE_SYS;
    unpacked.lock_fd = -1;
    std::snprintf(unpacked.store, sizeof unpacked.store, "%s", store.c_str());
    ReadBudget budget = ReadBudget::unlimited();
    change::Problems unused;
    const std::vector<change::MergedPackage> before =
        change::read_merged_packages(live, where, budget, unused);
    const std::vector<change::MergedPackage> after =
        change::read_merged_packages(unpacked, where, budget, unused);

    // The manifests of the versions the backup brings, as much of them as
    // the rule reads (repository, name, version); they must not move.
    std::vector<zv_pkg> incoming;
    std::vector<std::string> prereleases;
    incoming.reserve(before.size());
    prereleases.reserve(before.size());
    std::vector<change::PlannedChange> changes;
    for (const change::MergedPackage &pkg : before) {
        const change::MergedPackage *kept = nullptr;
        for (const change::MergedPackage &other : after)
            if (other.repo == pkg.repo && other.name == pkg.name)
                kept = &other;
        if (kept && compare_versions(kept->version, pkg.version) == 0)
            continue;
        changes.push_back({change::Operation::Remove, pkg.repo, pkg.name,
                           pkg.label() + " " + pkg.version.text()});
        if (!kept)
            continue;
        zv_pkg made{};
        made.repo = const_cast<char *>(kept->repo.c_str());
        made.name = const_cast<char *>(kept->name.c_str());
        made.version = zv_semver{kept->version.major, kept->version.minor, kept->version.patch,
                                 nullptr};
        if (kept->version.prerelease) {
            prereleases.push_back(*kept->version.prerelease);
            made.version.prerelease = prereleases.back().data();
        }
        incoming.push_back(made);
        changes.push_back({change::Operation::Merge, kept->repo, kept->name,
                           kept->label() + " " + kept->version.text(), &incoming.back()});
    }
    const std::vector<change::MergedPackage> none;
    change::PlanInput in{live, ZV_SCOPE_SYS, where, before, none, changes, false, budget};
    change::Problems found;
    change::warn_user_dependents(in, found);
    std::vector<std::string> lines;
    for (const change::Problem &p : found.items())
        lines.push_back(p.line);
    return lines;
}

// Puts the unpacked tree `t` of `unpacked` (a directory of the stage) in
// the place of the stage's, root's and open to everyone as the live
// system trees are. Empty, or what failed.
std::string replace_stage_tree(const std::string &unpacked, const char *staged, int t)
{
    const std::string from = unpacked + "/" + kTrees[t];
    if (remove_tree_at(AT_FDCWD, staged) != 0 && errno != ENOENT)
        return format("the stage's %s tree could not be removed (%s)", kTrees[t],
                      std::strerror(errno));
    if (::rename(from.c_str(), staged) != 0)
        return format("the backup's %s tree could not be moved into the stage (%s)", kTrees[t],
                      std::strerror(errno));
    UniqueFd fd(::open(staged, kDirFlags));
    if (!fd || layout::settle_tree(fd.get(), ZV_SCOPE_SYS, 0) != 0)
        return format("the backup's %s tree could not be given to root (%s)", kTrees[t],
                      std::strerror(errno));
    return "";
}

int restore(int fd, const char *label, zv_restore_sink_fn sink, void *user, std::string &message)
{
    const char *from = label ? label : "the backup";
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        message = format("Cannot restore the system istore from %s: not a regular file", from);
        return ZV_CHECKED_RESTORE_NOT_REGULAR;
    }
    // A mirrored stage: the commit then relinks the whole store, which
    // the backup replaces whole.
    (void)zv_drop_spare(ZV_SCOPE_SYS, 0);
    Stage stage;
    int started = layout::make_lock_dir() == 0 ? zv_init_stage_context(&stage.ctx, ZV_SCOPE_SYS, 0)
                                               : kLockDirFailed;
    if (started != kTxnOk) {
        message = std::string("Cannot restore the system istore: ") + start_result_text(started);
        return ZV_CHECKED_RESTORE_NOT_LOCKED;
    }
    Path stage_dir;
    txn::stage_dir_path(ZV_SCOPE_SYS, 0, stage_dir);
    PrivateDir work;
    const bool made = work.make_in(stage_dir.c_str());
    const int made_error = errno;
    tell(sink, user, ZV_RESTORE_EVENT_STEP,
         (label ? format("Reading the backup %s through", label) : "Reading the backup through")
             .c_str());
    if (!made) {
        message = format("Cannot restore the system istore: no private directory in %s (%s)",
                         stage_dir.c_str(), std::strerror(made_error));
        return ZV_CHECKED_RESTORE_FAILED;
    }

    const std::string what = "Restoring the system istore";
    ProgressToSink to{sink, user, what.c_str()};
    bool unpacking = false;
    // Its files are written on a thread of their own (restore_files.h).
    FileQueue files;
    Unpacked unpacked = unpack_backup(
        fd, "", work.path(),
        [&] {
            unpacking = true;
            tell(sink, user, ZV_RESTORE_EVENT_STEP,
                 format("Unpacking the backup into %s", work.path().c_str()).c_str());
        },
        sink ? on_progress : nullptr, &to, {}, &files);
    if (unpacking)
        tell(sink, user, ZV_RESTORE_EVENT_DONE, what.c_str());
    if (unpacked.result != ZV_CHECKED_RESTORE_OK) {
        if (std::string line = unpack_failure_line(unpacked, "the system istore", from);
            !line.empty())
            message = line;
        return unpacked.result;
    }

    const std::string trees = work.path() + "/" + kUnpackedName;
    UniqueFd index_fd(::open((trees + "/" + kTrees[layout::kIndex]).c_str(), kDirFlags));
    if (!index_fd || !give_index_to(index_fd.get(), ZV_SCOPE_SYS, 0)) {
        message = format("Cannot restore the system istore: its index files could not be given "
                         "to root (%s); nothing was changed",
                         std::strerror(errno));
        return ZV_CHECKED_RESTORE_FAILED;
    }
    index_fd.reset();
    for (const std::string &line : user_warnings(trees + "/" + kTrees[layout::kStore]))
        tell(sink, user, ZV_RESTORE_EVENT_WARNING, line.c_str());

    const char *staged[] = {stage.ctx.index, stage.ctx.store};
    for (int t : {layout::kIndex, layout::kStore}) {
        if (std::string failure = replace_stage_tree(trees, staged[t], t); !failure.empty()) {
            message = "Cannot restore the system istore: " + failure + "; nothing was changed";
            return ZV_CHECKED_RESTORE_FAILED;
        }
    }
    if (zv_rebuild_index(&stage.ctx) != 0) {
        message = "Cannot restore the system istore: its index could not be rebuilt; nothing was "
                  "changed";
        return ZV_CHECKED_RESTORE_FAILED;
    }
    tell(sink, user, ZV_RESTORE_EVENT_STEP, "Committing the transaction on the system istore");
    int committed = txn::commit_stage(&stage.ctx);
    if (committed == kTxnCommittedLinksIncomplete) {
        message = links_incomplete_text(ZV_SCOPE_SYS, 0);
        return ZV_CHECKED_RESTORE_INCOMPLETE;
    }
    if (committed != kTxnOk) {
        message = std::string("Cannot restore the system istore: ") +
                  commit_result_text(committed) + "; nothing was changed";
        return ZV_CHECKED_RESTORE_FAILED;
    }
    message = format("Restored the system istore from %s", from);
    return ZV_CHECKED_RESTORE_OK;
}

} // namespace
} // namespace zv::check

extern "C" ZV_API int zv_restore_system(int fd, const char *label, zv_restore_sink_fn sink,
                                        void *user, char **message)
{
    if (message)
        *message = nullptr;
    if (fd < 0)
        return ZV_CHECKED_RESTORE_MISUSE;
    std::string text;
    int result;
    try {
        result = zv::check::restore(fd, label, sink, user, text);
    } catch (...) {
        // Only the strings and lists can throw, when memory runs out; the
        // stage's owner has thrown the stage away.
        return ZV_CHECKED_RESTORE_NO_MEMORY;
    }
    return zv::check::give_message(result, text, message);
}
