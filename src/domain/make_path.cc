// make_path: create a directory chain.
#include "domain/make_path.h"

#include <cerrno>
#include <fcntl.h>

#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "domain/layout.h"

namespace {

// One directory of a chain: the ways in have their own mode, and the top
// of a user's tree is the user's, private.
int make_one(const char *path, mode_t mode)
{
    if (zv::layout::is_way_in(path))
        return make_dir_at(AT_FDCWD, path, zv::layout::kOpenMode);
    uint32_t uid = 0;
    if (!zv::layout::is_user_tree_top(path, uid))
        return make_dir_at(AT_FDCWD, path, mode);
    zv::UniqueFd top(make_dir_open_at(AT_FDCWD, path, zv::layout::kPrivateMode));
    return top ? zv::layout::settle_tree(top.get(), ZV_SCOPE_USR, uid) : -1;
}

} // namespace

int make_path(const char *path, mode_t mode)
{
    zv::Path work;
    work.copy(path);
    char *text = work.data();
    if (text[0] == '\0')
        return 0;
    // Most calls find the chain made already, or only its last directory
    // missing: one creation settles those. When it succeeds or meets an
    // existing entry, every directory above exists too, so the walk below
    // could only have met EEXIST on its way.
    if (make_one(text, mode) == 0 || errno == EEXIST)
        return 0;
    // A leading "/" is never a cut point.
    for (char *p = text + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        int rc = make_one(text, mode);
        *p = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    if (make_one(text, mode) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

int open_or_make_path(const char *path, int flags, mode_t mode)
{
    int fd = ::open(path, flags);
    if (fd < 0 && errno == ENOENT && make_path(path, mode) == 0)
        fd = ::open(path, flags);
    return fd;
}
