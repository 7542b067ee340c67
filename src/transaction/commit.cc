// zv_commit_transaction: put the stage trees in the place of the live
// ones.
//
// Crash safety: the stage is flushed to disk before anything moves, and a
// marker in the old directory stands for the whole swap, from before the
// first rename until all six are durable. A process that dies anywhere in
// between leaves the marker, and the next start (or an abort) rolls the
// swap back; one that dies after the marker is gone leaves complete live
// trees, and the next start only relinks and clears the old directory.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/layout.h"
#include "domain/results.h"
#include "istoreutils/link_farm.h"
#include "transaction/commit.h"
#include "transaction/recovery.h"
#include "transaction/stage_paths.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace {

using namespace zv::txn;

struct Move {
    const char *from;
    const char *to;
};

// The six renames, in order: each live tree goes under the old directory
// and its stage tree takes its place.
struct Swap {
    Move moves[2 * kTreeCount];

    Swap(const zv_context *ctx, const TxnPaths &paths)
    {
        const char *staged[kTreeCount] = {ctx->index, ctx->store, ctx->links};
        for (int t = 0; t < kTreeCount; ++t) {
            moves[2 * t] = {paths.live[t].c_str(), paths.old_trees[t].c_str()};
            moves[2 * t + 1] = {staged[t], paths.live[t].c_str()};
        }
    }

    // Undoes the first `done` renames in reverse order. Returns whether
    // every undo succeeded; a failing one is passed over, as the rest can
    // still bring their trees back.
    bool undo(int done) const
    {
        bool all = true;
        for (int i = done - 1; i >= 0; --i)
            if (::rename(moves[i].to, moves[i].from) != 0)
                all = false;
        return all;
    }
};

// Where a stage tree stands on disk.
struct TreeId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The stage directory belongs to the istore's user, who may rename or
// replace the trees in it; the start made them as this process. Only such
// a directory, not a link and not one of the user's, may take a live
// tree's place, or the live tree would be whatever the user chose for
// good. The tree that passes is then given the owner and mode of a live
// tree, so that a user's trees stay the uid's after every commit.
bool stage_tree_as_made(const char *path, const zv_context *ctx, TreeId &out)
{
    zv::UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if (zv::layout::settle_tree(fd.get(), ctx->scope, ctx->uid) != 0)
        return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

// Whether the entry at `path` is the tree `id`, not followed if a link.
bool is_tree(const char *path, const TreeId &id)
{
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == id.dev
           && st.st_ino == id.ino;
}

// One flush of the file system holding the root, so that a power loss
// after the swap cannot leave the new live trees with empty or partial
// files.
bool flush_root_fs(const char *root)
{
    zv::UniqueFd fd(::open(root, O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags));
    return fd && ::syncfs(fd.get()) == 0;
}

// Creates the marker in the old directory and makes it durable.
bool place_marker(const char *old_dir)
{
    zv::UniqueFd dir(::open(old_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!dir)
        return false;
    zv::UniqueFd marker(::openat(dir.get(), kCommitMarker,
                                 O_WRONLY | O_CREAT | O_NOFOLLOW | zv::kOpenBaseFlags, 0600));
    if (!marker)
        return false;
    if (::fsync(marker.get()) != 0 || ::fsync(dir.get()) != 0) {
        (void)::unlinkat(dir.get(), kCommitMarker, 0);
        return false;
    }
    return true;
}

bool take_marker(const char *old_dir)
{
    zv::UniqueFd dir(::open(old_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!dir || ::unlinkat(dir.get(), kCommitMarker, 0) != 0)
        return false;
    (void)::fsync(dir.get());
    return true;
}

// After a failed swap whose renames were all undone the marker has no
// more to guard, and the old directory, empty again, goes with it; when an
// undo failed both stay for the roll back.
int swap_failed(int scope, const TxnPaths &paths, const Swap &swap, int done)
{
    if (swap.undo(done)) {
        sync_swapped(scope, paths);
        if (take_marker(paths.old.c_str()))
            (void)::rmdir(paths.old.c_str());
    }
    return zv::kTxnCommitFailed;
}

} // namespace

int zv::txn::commit_stage(zv_context *ctx)
{
    if (!ctx || ctx->lock_fd < 0 || ctx->staged != 1)
        return zv::kTxnBadContext;
    TxnPaths paths;
    if (!txn_paths(ctx->scope, ctx->uid, paths))
        return zv::kTxnBadContext;

    struct stat root_st, stage_st;
    if (::stat(ctx->root, &root_st) != 0 || ::stat(paths.stage.c_str(), &stage_st) != 0)
        return zv::kTxnCommitFailed;
    if (root_st.st_dev != stage_st.st_dev)
        return zv::kTxnOtherFs;
    const char *staged[kTreeCount] = {ctx->index, ctx->store, ctx->links};
    TreeId trees[kTreeCount];
    for (int t = 0; t < kTreeCount; ++t)
        if (!stage_tree_as_made(staged[t], ctx, trees[t]))
            return zv::kTxnCommitFailed;

    struct stat old_st;
    if (::lstat(paths.old.c_str(), &old_st) == 0) {
        // A marker means an earlier swap of this istore is still undone:
        // its old trees are the only copy and must not be removed.
        if (commit_marker(paths.old.c_str()) != MarkerState::Absent)
            return zv::kTxnCommitFailed;
        if (zv_rmdir_recursive(paths.old.c_str()) != 0)
            return zv::kTxnCommitFailed;
    }
    if (make_path(paths.old.c_str(), 0700) != 0)
        return zv::kTxnCommitFailed;
    if (!flush_root_fs(ctx->root) || !place_marker(paths.old.c_str()))
        return zv::kTxnCommitFailed;

    Swap swap(ctx, paths);
    for (int i = 0; i < 2 * kTreeCount; ++i) {
        if (::rename(swap.moves[i].from, swap.moves[i].to) != 0)
            return swap_failed(ctx->scope, paths, swap, i);
        // A stage tree swapped since it was examined has moved in: the
        // rename is undone with the others.
        if (i % 2 == 1 && !is_tree(swap.moves[i].to, trees[i / 2]))
            return swap_failed(ctx->scope, paths, swap, i + 1);
    }
    sync_swapped(ctx->scope, paths);
    // Taking the marker away is the point of no return. Should it stay,
    // a later recovery would undo this commit, so undo it now instead.
    if (!take_marker(paths.old.c_str()))
        return swap_failed(ctx->scope, paths, swap, 2 * kTreeCount);

    // The previous links tree is no longer needed by anything: freeing it
    // first lets the relink work in the room of one links tree, not two.
    // The new one is the stage's mirror of it with the transaction's
    // changes, so the relink keeps the links in it that are right.
    // The old directory itself stays until the relink is done, so that a
    // crash meanwhile still has the next start relink.
    (void)zv_rmdir_recursive(paths.old_trees[kLinks].c_str());
    zv_context live;
    bool relinked = zv_init_live_context(&live, ctx->scope, ctx->uid) == 0 &&
                    relink_keeping_right_links(&live) == 0;

    (void)zv_rmdir_recursive(paths.old.c_str());
    (void)zv_rmdir_recursive(paths.stage.c_str());
    ::close(ctx->lock_fd);
    ctx->lock_fd = -1;
    return relinked ? zv::kTxnOk : zv::kTxnCommittedLinksIncomplete;
}

extern "C" ZV_API int zv_commit_transaction(zv_context *ctx)
{
    int result = zv::txn::commit_stage(ctx);
    if (result == zv::kTxnCommittedLinksIncomplete)
        lg_printf(LG_ERROR, "Post-commit relink incomplete for uid %u", ctx->uid);
    return result;
}
