#include "istore_lock.h"

#include "transaction/path_buffer.h"

namespace zvtools {

IstoreLock::~IstoreLock()
{
    if (held_)
        (void)zv_abort_transaction(&ctx_);
}

int IstoreLock::take(int scope, uint32_t uid)
{
    // The lock directory is made by the first transaction; make it here
    // when no transaction has run yet.
    zv::Path lock_dir;
    lock_dir.format("%s/lock", zv_usr.path);
    const zv_dir dir{lock_dir.data(), 0700};
    if (zv_mkdir(&dir) != 0)
        return 1;
    ctx_.lock_fd = -1;
    int result = zv_init_stage_context(&ctx_, scope, uid);
    held_ = ctx_.lock_fd >= 0;
    if (result != 0 && held_) {
        (void)zv_abort_transaction(&ctx_);
        held_ = false;
    }
    return result;
}

} // namespace zvtools
