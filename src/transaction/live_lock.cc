// zv_lock_live_context: the istore's lock for work on the live trees
// (backup, restore, deletion), with the recovery every transaction's start
// runs, but no stage: mirroring a whole istore only to throw it away unused
// costs as much as the work itself.
#include <unistd.h>

#include "base/c_boundary.h"
#include "transaction/recovery.h"
#include "transaction/stage_paths.h"
#include "domain/layout.h"
#include "domain/results.h"
#include "zarvane.h"

namespace zv::txn {

int lock_and_recover(zv_context *ctx, const TxnPaths &paths)
{
    if (zv::layout::make_lock_dir() != 0)
        return zv::kTxnStageFailed;
    if (int rc = zv_begin_transaction(ctx); rc != 0)
        return rc;
    if (recover_old_dir(ctx->scope, ctx->uid, paths) != 0) {
        ::close(ctx->lock_fd);
        ctx->lock_fd = -1;
        return zv::kTxnStageFailed;
    }
    return zv::kTxnOk;
}

} // namespace zv::txn

namespace {

int lock_live_context(zv_context *ctx, int scope, uint32_t uid)
{
    if (!ctx || zv_init_live_context(ctx, scope, uid) != 0)
        return zv::kTxnBadContext;
    zv::txn::TxnPaths paths;
    if (!zv::txn::txn_paths(scope, uid, paths))
        return zv::kTxnBadContext;
    return zv::txn::lock_and_recover(ctx, paths);
}

} // namespace

extern "C" ZV_API int zv_lock_live_context(zv_context *ctx, int scope, uint32_t uid)
{
    int result = zv::at_c_boundary(-1, [&] { return lock_live_context(ctx, scope, uid); });
    if (result != -1)
        return result;
    // Memory ran out on the way: the lock is not kept.
    if (ctx->lock_fd >= 0) {
        ::close(ctx->lock_fd);
        ctx->lock_fd = -1;
    }
    return zv::kTxnStageFailed;
}
