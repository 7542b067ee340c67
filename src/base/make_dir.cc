// Directories made exactly with their mode, whatever the umask.
#include <cerrno>
#include <sys/stat.h>

#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/unique_fd.h"

int make_dir_open_at(int dirfd, const char *name, mode_t mode)
{
    // An existing name fails here with EEXIST, so success means a newly made directory.
    if (::mkdirat(dirfd, name, mode) != 0)
        return -1;
    // The umask may have cut mkdirat's mode, so fchmod sets it again through a descriptor;
    // O_NOFOLLOW refuses a symlink.
    zv::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!fd || ::fchmod(fd.get(), mode) != 0)
        return -1;
    return fd.release();
}

int make_dir_at(int dirfd, const char *name, mode_t mode)
{
    zv::UniqueFd fd(make_dir_open_at(dirfd, name, mode));
    return fd ? 0 : -1;
}
