// zv_rmdir_recursive: remove a tree through directory descriptors, so that
// an entry swapped for a symbolic link during the walk is never followed.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/tree.h"
#include "base/unique_fd.h"

int remove_tree_at(int parent, const char *name)
{
    zv::UniqueFd fd(::openat(parent, name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!fd)
        return -1;
    {
        zv::UniqueDir dir = zv::UniqueDir::adopt(fd);
        if (!dir)
            return -1;
        int dfd = dir.fd();
        zv::for_each_entry(dir.get(), zv::Hidden::Skip, [&](const dirent &entry) {
            mode_t type = zv::entry_type_nofollow(dfd, entry);
            if (type == S_IFDIR)
                (void)remove_tree_at(dfd, entry.d_name);
            else if (type != 0)
                (void)::unlinkat(dfd, entry.d_name, 0);
            return true;
        });
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR);
}

int zv_rmdir_recursive(const char *path)
{
    return remove_tree_at(AT_FDCWD, path);
}
