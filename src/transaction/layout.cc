// The exported layout constants and live contexts; the paths themselves
// are formed in base/layout.cc.
#include "domain/layout.h"

#include <cstdio>

#include "base/path_buffer.h"
#include "zarvane.h"

// Gives C callers the fixed directories as constants, each a path paired with the shared open
// mode, and fills in the context that names the live trees of one scope and uid.
#define ZV_DIR(text) {const_cast<char *>(zv::layout::text), zv::layout::kOpenMode}

extern "C" {
const zv_dir zv_root = ZV_DIR(kRoot);
const zv_dir zv_sys = ZV_DIR(kSys);
const zv_dir zv_sys_index = ZV_DIR(kSysIndex);
const zv_dir zv_sys_store = ZV_DIR(kSysStore);
const zv_dir zv_usr = ZV_DIR(kUsr);
const zv_dir zv_usr_index = ZV_DIR(kUsrIndex);
const zv_dir zv_usr_store = ZV_DIR(kUsrStore);
}

extern "C" ZV_API int zv_init_live_context(zv_context *ctx, int scope, uint32_t uid)
{
    if (!ctx)
        return -1;
    ctx->uid = uid;
    ctx->scope = scope;
    ctx->staged = 0;
    // No lock is held yet; zv_lock_live_context closes this descriptor on failure only when it is
    // 0 or more.
    ctx->lock_fd = -1;
    std::snprintf(ctx->root, sizeof ctx->root, "%s", zv::layout::kRoot);
    ctx->index[0] = ctx->store[0] = ctx->links[0] = '\0';
    // An unknown scope leaves the three tree paths empty, not unset.
    if (!zv::layout::known_scope(scope))
        return -1;
    derive_base_paths(scope, uid, ctx->index, ctx->store, ctx->links);
    return 0;
}
