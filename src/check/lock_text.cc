/*
 * Turns a failed lock start into a fixed phrase that a caller can append to its own message, with
 * nothing to free.
 */
#include "check/lock_text.h"

#include <string>

#include "domain/layout.h"
#include "domain/results.h"

namespace zv::check {

const char *lock_result_text(int result)
{
    // Static because the caller gets a pointer into it, which must outlive this call.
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
    // Reached by a result that no case names.
    return "the transaction could not be started";
}

} // namespace zv::check
