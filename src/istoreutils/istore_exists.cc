// zv_usr_istore_exists and zv_sys_istore_exists: is an istore's index or
// store directory there?
#include <cstdio>
#include <sys/stat.h>

#include "domain/layout.h"
#include "base/path_buffer.h"
#include "zarvane.h"

namespace {

// Symbolic links are followed: a link to a directory counts.
bool is_directory(const char *path)
{
    // Any stat failure counts as not there, including a parent directory that may not be searched.
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" ZV_API bool zv_usr_istore_exists(int index_or_store, uint32_t uid)
{
    // A value other than INDEX or STORE leaves base null, which leads to the message and false
    // below.
    const char *base = index_or_store == INDEX   ? zv::layout::kUsrIndex
                       : index_or_store == STORE ? zv::layout::kUsrStore
                                                 : nullptr;
    if (!base) {
        std::fputs("libzarvane: argument index_or_store of function zv_usr_istore_exists "
                   "must be INDEX or STORE\n",
                   stdout);
        return false;
    }
    zv::Path path;
    // Each user's directory is named by the decimal uid under the base, so uid 1000 looks for
    // "1000" there.
    path.format("%s/%u", base, uid);
    return is_directory(path.c_str());
}

extern "C" ZV_API bool zv_sys_istore_exists(int index_or_store)
{
    // The system istore has no uid part, so the layout constant is already the whole path.
    const char *path = index_or_store == INDEX   ? zv::layout::kSysIndex
                       : index_or_store == STORE ? zv::layout::kSysStore
                                                 : nullptr;
    if (!path) {
        std::fputs("libzarvane: argument index_or_store of function zv_sys_istore_exists "
                   "must be INDEX or STORE\n",
                   stdout);
        // The result alone does not tell a bad argument from a missing directory; only the message
        // on stdout does.
        return false;
    }
    return is_directory(path);
}
