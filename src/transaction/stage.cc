// zv_init_stage_context: lock the istore and make a fresh stage: the
// spare when its journal vouches for it, else a mirror of the live trees.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/c_boundary.h"
#include "domain/results.h"
#include "domain/layout.h"
#include "transaction/recovery.h"
#include "transaction/spare_steps.h"
#include "transaction/stage_paths.h"
#include "transaction/stage_record.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace {

void copy_field(char *field, const char *text)
{
    std::size_t n = ::strnlen(text, zv::kPathMax - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

int fail(zv_context *ctx, const zv::txn::TxnPaths &paths, int result)
{
    zv::txn::discard_stage(ctx, paths);
    return result;
}

} // namespace

namespace {

int init_stage_context(zv_context *ctx, int scope, uint32_t uid)
{
    using namespace zv::txn;
    if (!ctx)
        return zv::kTxnBadContext;
    ctx->uid = uid;
    ctx->scope = scope;
    ctx->staged = 1;
    ctx->lock_fd = -1;
    copy_field(ctx->root, zv::layout::kRoot);
    ctx->index[0] = ctx->store[0] = ctx->links[0] = '\0';

    TxnPaths paths;
    if (!txn_paths(scope, uid, paths))
        return zv::kTxnBadContext;
    copy_field(ctx->index, paths.staged[kIndex].c_str());
    copy_field(ctx->store, paths.staged[kStore].c_str());
    copy_field(ctx->links, paths.staged[kLinks].c_str());

    // An earlier commit may have died between its renames: the live
    // istore has to be whole before it is mirrored. When that cannot be
    // done, everything stays as it is for a later try.
    if (int rc = lock_and_recover(ctx, paths); rc != 0)
        return rc;

    struct stat st;
    if (::lstat(paths.stage.c_str(), &st) == 0 && zv_rmdir_recursive(paths.stage.c_str()) != 0)
        return fail(ctx, paths, zv::kTxnStageFailed);

    // The record is there before the journal is looked at: a change of
    // the live trees outside the transaction that begins from now on
    // removes it, and the commit then keeps no spare.
    (void)::unlink(paths.defer.c_str());
    const bool recorded = create_record(paths.record.c_str());
    StageStart start;
    bool complete = recorded && take_spare(paths, uid, start);
    if (start.origin != Origin::Spare) {
        // The live roots are read before the mirror copies them, so that
        // any change of their tops while it runs shows at the commit.
        complete = recorded && read_live_start(paths, start);
        for (int t = 0; t < kTreeCount; ++t)
            if (make_path(paths.staged[t].c_str(), 0700) != 0)
                return fail(ctx, paths, zv::kTxnStageFailed);
        if (!give_to_uid(paths.stage.c_str(), uid))
            return fail(ctx, paths, zv::kTxnOwnerFailed);
        for (int t = 0; t < kTreeCount; ++t)
            if (hardlink_tree(paths.live[t].c_str(), paths.staged[t].c_str()) != 0)
                return fail(ctx, paths, zv::kTxnStageFailed);
        complete = complete && stat_root(paths.staged[kLinks].c_str(), start.stage_links);
    }
    // Without a begun record the operations on the stage work as they
    // always did, and the commit keeps no spare.
    if (!complete || !begin_record(paths.record.c_str(), start))
        (void)::unlink(paths.record.c_str());
    return zv::kTxnOk;
}

} // namespace

extern "C" ZV_API int zv_init_stage_context(zv_context *ctx, int scope, uint32_t uid)
{
    int result = zv::at_c_boundary(-1, [&] { return init_stage_context(ctx, scope, uid); });
    if (result != -1)
        return result;
    // Memory ran out on the way: what was built goes, and the lock with it.
    (void)zv_abort_transaction(ctx);
    return zv::kTxnStageFailed;
}
