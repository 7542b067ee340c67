// zv_abort_transaction: throw the stage's changes away and release the
// lock. A stage that began as the spare goes back to being the spare,
// once what its operations changed is undone; any other is removed.
#include <fcntl.h>
#include <unistd.h>

#include "base/c_boundary.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "domain/results.h"
#include "transaction/change_set.h"
#include "transaction/commit_flush.h"
#include "transaction/recovery.h"
#include "transaction/spare_steps.h"
#include "transaction/stage_paths.h"
#include "transaction/tree_sync.h"
#include "zarvane.h"

namespace zv::txn {

void end_transaction(zv_context *ctx, const TxnPaths &paths)
{
    (void)::unlink(paths.record.c_str());
    (void)::unlink(paths.defer.c_str());
    ::close(ctx->lock_fd);
    ctx->lock_fd = -1;
}

void discard_stage(zv_context *ctx, const TxnPaths &paths)
{
    if (ctx->lock_fd < 0)
        return;
    // A missing stage is no failure.
    (void)zv_rmdir_recursive(paths.stage.c_str());
    end_transaction(ctx, paths);
}

} // namespace zv::txn

namespace {

using namespace zv::txn;

zv::UniqueFd open_tree(const char *path)
{
    return zv::UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
}

// Makes the stage of `ctx` equal to the live trees again, by undoing only
// what its operations changed, and parks it as the spare. Only for a
// stage that began as the spare, whose links tree no operation rebuilt
// and whose store no rebuild of the index had to take as changed by
// hand, while the live trees stayed as they were. False when the stage
// is not kept (nothing of it is in the spare directory then).
bool keep_as_spare(const zv_context *ctx, const TxnPaths &paths)
{
    ChangeSet change;
    read_change(ctx, paths, change);
    RootStat links;
    if (!change.known || change.start.origin != Origin::Spare || change.ops.relinked ||
        change.ops.rescanned || !stat_root(ctx->links, links) ||
        !(links == change.start.stage_links) || !live_unchanged(paths, change.start))
        return false;
    zv::UniqueFd live_store = open_tree(paths.live[kStore].c_str());
    zv::UniqueFd live_index = open_tree(paths.live[kIndex].c_str());
    zv::UniqueFd stage_store = open_tree(ctx->store);
    zv::UniqueFd stage_index = open_tree(ctx->index);
    const bool index_changed = !tops_match(paths.live[kIndex].c_str(), ctx->index);
    if (!live_store || !live_index || !stage_store || !stage_index ||
        !sync_paths(live_store.get(), stage_store.get(), change.store_paths) ||
        !sync_top(live_index.get(), stage_index.get()))
        return false;
    // Durable before it is vouched for, as a commit leaves its spare.
    if (!flush_undone_stage(ctx, paths, change, index_changed,
                            flush_way_of_dir(paths.stage.c_str())))
        return false;
    for (int t = 0; t < kTreeCount; ++t)
        if (!tops_match(paths.live[t].c_str(), paths.staged[t].c_str()))
            return false;
    if (!park(paths, paths.staged, nullptr)) {
        (void)remove_spare_trees(paths);
        return false;
    }
    Journal journal;
    journal.index_digest = change.start.index_digest;
    // Nothing changed: the installed-set file still describes the store,
    // or the change read one that does and left it for the next.
    if (!change.ops.installed_same.empty())
        journal.installed_digest = promote_installed(paths, change.ops.installed_same);
    else {
        (void)::unlink(paths.installed_next.c_str());
        journal.installed_digest = change.start.installed_digest;
    }
    journal.links = change.start.links;
    (void)seal(paths, journal);
    return true;
}

} // namespace

// A commit that could not undo all of its renames left the marker in the
// old directory; the abort, which still holds the lock, rolls that swap
// back first. Should the roll back fail too, the stage stays as well (it
// may hold a tree that the roll back moved there) for the next start.
namespace {

int abort_transaction(zv_context *ctx)
{
    if (!ctx)
        return zv::kTxnBadContext;
    TxnPaths paths;
    if (!txn_paths(ctx->scope, ctx->uid, paths))
        return zv::kTxnBadContext;
    if (ctx->lock_fd < 0)
        return zv::kTxnOk;
    bool rolled_back = true;
    bool swapped = commit_marker(paths.old.c_str()) != MarkerState::Absent;
    if (swapped)
        rolled_back = roll_back_swap(ctx->scope, paths) == 0;
    if (!rolled_back) {
        end_transaction(ctx, paths);
        return zv::kTxnOk;
    }
    if (!swapped && ctx->staged == 1 && keep_as_spare(ctx, paths)) {
        (void)zv_rmdir_recursive(paths.stage.c_str());
        end_transaction(ctx, paths);
        return zv::kTxnOk;
    }
    discard_stage(ctx, paths);
    return zv::kTxnOk;
}

} // namespace

extern "C" ZV_API int zv_abort_transaction(zv_context *ctx)
{
    int result = zv::at_c_boundary(-1, [&] { return abort_transaction(ctx); });
    if (result != -1)
        return result;
    // Memory ran out on the way: the lock is released all the same, and
    // what is left of the stage is the next start's to remove.
    if (ctx->lock_fd >= 0) {
        ::close(ctx->lock_fd);
        ctx->lock_fd = -1;
    }
    return zv::kTxnOk;
}
