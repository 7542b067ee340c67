/*
 * Starts transactions and holds the istore lock, with the lock directory made first in both cases.
 */
#include "istore_lock.h"

#include "domain/layout.h"
#include "domain/results.h"

namespace zvtools {

int start_transaction(zv_context *ctx, int scope, uint32_t uid)
{
    if (zv::layout::make_lock_dir() != 0)
        return kLockDirFailed;
    ctx->lock_fd = -1;
    return zv_init_stage_context(ctx, scope, uid);
}

IstoreLock::~IstoreLock()
{
    if (held_)
        (void)zv_abort_transaction(&ctx_);
}

int IstoreLock::take(int scope, uint32_t uid)
{
    if (zv::layout::make_lock_dir() != 0)
        return kLockDirFailed;
    // A zeroed context would have lock_fd 0, a valid descriptor, and `held_` would then be true
    // after a call that took nothing.
    ctx_.lock_fd = -1;
    int result = zv_lock_live_context(&ctx_, scope, uid);
    held_ = ctx_.lock_fd >= 0;
    if (result != zv::kTxnOk && held_) {
        (void)zv_abort_transaction(&ctx_);
        held_ = false;
    }
    return result;
}

} // namespace zvtools
