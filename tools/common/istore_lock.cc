#include "istore_lock.h"

#include <unistd.h>

#include "transaction/path_buffer.h"

namespace zvtools {

IstoreLock::~IstoreLock()
{
    if (held_)
        ::close(ctx_.lock_fd);
}

int IstoreLock::take(int scope, uint32_t uid)
{
    if (zv_init_live_context(&ctx_, scope, uid) != 0)
        return 7;
    // The lock directory is made by the first transaction; make it here
    // when no transaction has run yet.
    zv::Path lock_dir;
    lock_dir.format("%s/lock", zv_usr.path);
    const zv_dir dir{lock_dir.data(), 0700};
    if (zv_mkdir(&dir) != 0)
        return 1;
    int result = zv_begin_transaction(&ctx_);
    held_ = result == 0;
    return result;
}

} // namespace zvtools
