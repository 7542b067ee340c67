// Layout constants and live contexts.
#include "base/layout.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_buffer.h"
#include "zarvane.h"

#define ZV_DIR(text, mode) {const_cast<char *>(text), mode}

extern "C" {
const zv_dir zv_root = ZV_DIR("/zarvane", 0755);
const zv_dir zv_sys = ZV_DIR("/zarvane/sys", 0755);
const zv_dir zv_sys_index = ZV_DIR("/zarvane/sys/index", 0755);
const zv_dir zv_sys_store = ZV_DIR("/zarvane/sys/store", 0755);
const zv_dir zv_usr = ZV_DIR("/zarvane/usr", 0755);
const zv_dir zv_usr_index = ZV_DIR("/zarvane/usr/index", 0755);
const zv_dir zv_usr_store = ZV_DIR("/zarvane/usr/store", 0755);
}

namespace {

void format_into(char *buffer, const char *base, uint32_t uid)
{
    std::snprintf(buffer, zv::kPathMax, "%s/%u", base, uid);
}

void copy_into(char *buffer, const char *text)
{
    // Fixed texts are copied with a bound of 4095 bytes.
    std::size_t n = ::strnlen(text, zv::kPathMax - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

} // namespace

void derive_base_paths(int scope, uint32_t uid, char *index, char *store, char *links)
{
    using namespace zv::layout;
    if (scope == ZV_SCOPE_USR) {
        format_into(index, kUsrIndex, uid);
        format_into(store, kUsrStore, uid);
        format_into(links, kUsrLinks, uid);
    } else if (scope == ZV_SCOPE_SYS) {
        copy_into(index, kSysIndex);
        copy_into(store, kSysStore);
        copy_into(links, kSysLinks);
    }
}

extern "C" ZV_API int zv_init_live_context(zv_context *ctx, int scope, uint32_t uid)
{
    if (!ctx)
        return -1;
    ctx->uid = uid;
    ctx->scope = scope;
    ctx->staged = 0;
    ctx->lock_fd = -1;
    copy_into(ctx->root, zv::layout::kRoot);
    ctx->index[0] = ctx->store[0] = ctx->links[0] = '\0';
    if (!zv::layout::known_scope(scope))
        return -1;
    derive_base_paths(scope, uid, ctx->index, ctx->store, ctx->links);
    return 0;
}

int zv::layout::settle_tree(int fd, int scope, uint32_t uid)
{
    if (scope == ZV_SCOPE_USR && ::fchown(fd, uid, static_cast<gid_t>(-1)) != 0)
        return -1;
    return ::fchmod(fd, tree_mode(scope));
}
