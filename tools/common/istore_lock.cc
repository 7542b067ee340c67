#include "istore_lock.h"

#include <string>

#include "messages.h"
#include "transaction/path_buffer.h"

namespace zvtools {

namespace {

// zv_init_stage_context and zv_lock_live_context would make it too, but
// could not tell its failure apart from a recovery that fails.
bool make_lock_dir()
{
    zv::Path lock_dir;
    lock_dir.format("%s/lock", zv_usr.path);
    const zv_dir dir{lock_dir.data(), 0700};
    return zv_mkdir(&dir) == 0;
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
        std::string("the lock directory ") + zv_usr.path + "/lock cannot be created";
    switch (result) {
    case kLockDirFailed: return no_lock_dir.c_str();
    case 2:
        return "cannot prepare a transaction (the stage could not be built, or a commit that "
               "was interrupted could not be recovered)";
    case 3: return "cannot prepare a transaction (the stage could not be given to the istore's owner)";
    }
    return stage_result_text(result);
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
    if (result != 0 && held_) {
        (void)zv_abort_transaction(&ctx_);
        held_ = false;
    }
    return result;
}

} // namespace zvtools
