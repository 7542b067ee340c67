#include "istore_lock.h"

#include <string>

#include "domain/layout.h"
#include "domain/results.h"

namespace zvtools {

namespace {

// zv_init_stage_context and zv_lock_live_context make it the same way, but
// could not tell its failure apart from a stage or a recovery that fails.
bool make_lock_dir()
{
    return zv::layout::make_lock_dir() == 0;
}

} // namespace

int start_transaction(zv_context *ctx, int scope, uint32_t uid)
{
    if (!make_lock_dir())
        return kLockDirFailed;
    ctx->lock_fd = -1;
    return zv_init_stage_context(ctx, scope, uid);
}

const char *start_result_text(int result)
{
    static const std::string no_lock_dir =
        std::string("the lock directory ") + zv::layout::kLockDir + " cannot be created";
    switch (result) {
    case kLockDirFailed: return no_lock_dir.c_str();
    case zv::kTxnOk: return "the transaction started";
    case zv::kTxnLockBusy: return "another operation is in progress on this istore";
    case zv::kTxnStageFailed:
        return "the stage could not be built, or a commit that was interrupted could not be "
               "recovered";
    case zv::kTxnOwnerFailed: return "the stage could not be given to the istore's owner";
    case zv::kTxnBadContext: return "the istore was not named correctly";
    }
    return "the transaction could not be started";
}

IstoreLock::~IstoreLock()
{
    if (held_)
        (void)zv_abort_transaction(&ctx_);
}

int IstoreLock::take(int scope, uint32_t uid)
{
    if (!make_lock_dir())
        return kLockDirFailed;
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
