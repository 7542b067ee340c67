// zv_begin_transaction: the per-istore lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "domain/results.h"
#include "transaction/stage_paths.h"
#include "base/unique_fd.h"
#include "zarvane.h"

// Each call opens the file anew, so the lock keeps apart two transactions
// of one process as well as of two.
extern "C" ZV_API int zv_begin_transaction(zv_context *ctx)
{
    if (!ctx)
        return zv::kTxnBadContext;
    zv::Path lock;
    if (!zv::txn::lock_file_path(ctx->scope, ctx->uid, lock))
        return zv::kTxnBadContext;
    zv::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | zv::kOpenBaseFlags, 0600));
    if (!fd)
        return zv::kTxnLockBusy;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return zv::kTxnLockBusy;
    ctx->lock_fd = fd.release();
    return zv::kTxnOk;
}
