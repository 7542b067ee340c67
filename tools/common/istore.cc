#include "istore.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "transaction/path_buffer.h"
#include "transaction/unique_fd.h"

namespace zvtools {

std::string istore_label(int scope, uint32_t uid)
{
    if (scope == ZV_SCOPE_SYS)
        return "the system istore";
    return "the istore of uid " + std::to_string(uid);
}

bool may_write_zarvane()
{
    // The lock, stage and old directories are made below /zarvane/usr,
    // for the system istore too.
    for (const char *dir : {zv_root.path, zv_usr.path}) {
        if (::faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0 &&
            (errno == EACCES || errno == EPERM))
            return false;
    }
    return true;
}

bool user_istore_exists(uint32_t uid)
{
    return zv_usr_istore_exists(INDEX, uid) && zv_usr_istore_exists(STORE, uid);
}

std::string merged_version(const zv_context &ctx, const char *repo, const char *name)
{
    zv::Path dir_path;
    dir_path.format("%s/%s/%s", ctx.store, repo, name);
    zv::UniqueDir dir(::opendir(dir_path.c_str()));
    if (!dir)
        return {};
    size_t name_len = std::strlen(name);
    while (struct dirent *entry = ::readdir(dir.get())) {
        const char *entry_name = entry->d_name;
        if (entry_name[0] == '.')
            continue;
        if (std::strncmp(entry_name, name, name_len) == 0 && entry_name[name_len] == '-')
            return entry_name + name_len + 1;
        return entry_name;
    }
    return {};
}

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
