// zv_abort_transaction: throw the stage away and release the lock.
#include <unistd.h>

#include "domain/results.h"
#include "transaction/recovery.h"
#include "transaction/stage_paths.h"
#include "base/tree.h"
#include "zarvane.h"

namespace zv::txn {

void discard_stage(zv_context *ctx, const Path &stage)
{
    if (ctx->lock_fd < 0)
        return;
    // A missing stage is no failure.
    (void)zv_rmdir_recursive(stage.c_str());
    ::close(ctx->lock_fd);
    ctx->lock_fd = -1;
}

} // namespace zv::txn

// A commit that could not undo all of its renames left the marker in the
// old directory; the abort, which still holds the lock, rolls that swap
// back first. Should the roll back fail too, the stage stays as well (it
// may hold a tree that the roll back moved there) for the next start.
extern "C" ZV_API int zv_abort_transaction(zv_context *ctx)
{
    if (!ctx)
        return zv::kTxnBadContext;
    zv::txn::TxnPaths paths;
    if (!zv::txn::txn_paths(ctx->scope, ctx->uid, paths))
        return zv::kTxnBadContext;
    if (ctx->lock_fd < 0)
        return zv::kTxnOk;
    bool rolled_back = true;
    if (zv::txn::commit_marker(paths.old.c_str()) != zv::txn::MarkerState::Absent)
        rolled_back = zv::txn::roll_back_swap(ctx->scope, paths) == 0;
    if (!rolled_back) {
        ::close(ctx->lock_fd);
        ctx->lock_fd = -1;
        return zv::kTxnOk;
    }
    zv::txn::discard_stage(ctx, paths.stage);
    return zv::kTxnOk;
}
