#include "base/transaction_start.h"

#include <string>

#include "base/layout.h"
#include "base/results.h"

namespace zv {

int start_transaction(zv_context *ctx, int scope, uint32_t uid)
{
    // zv_init_stage_context makes it the same way, but could not tell its
    // failure apart from a stage or a recovery that fails.
    if (layout::make_lock_dir() != 0)
        return kLockDirFailed;
    ctx->lock_fd = -1;
    return zv_init_stage_context(ctx, scope, uid);
}

const char *start_result_text(int result)
{
    static const std::string no_lock_dir =
        std::string("the lock directory ") + layout::kLockDir + " cannot be created";
    switch (result) {
    case kLockDirFailed: return no_lock_dir.c_str();
    case kTxnOk: return "the transaction started";
    case kTxnLockBusy: return "another operation is in progress on this istore";
    case kTxnStageFailed:
        return "the stage could not be built, or a commit that was interrupted could not be "
               "recovered";
    case kTxnOwnerFailed: return "the stage could not be given to the istore's owner";
    case kTxnBadContext: return "the istore was not named correctly";
    }
    return "the transaction could not be started";
}

} // namespace zv
