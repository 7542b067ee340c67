// Creation of one layout directory for the programs that use the library.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/tree.h"
#include "zarvane.h"

extern "C" ZV_API int zv_mkdir(const zv_dir *dir)
{
    // Parents are never created; an entry already there, of any kind, is
    // success and keeps its mode. A new directory gets the mode exactly.
    if (make_dir_at(AT_FDCWD, dir->path, static_cast<mode_t>(dir->mode)) == 0 || errno == EEXIST)
        return 0;
    std::perror("libzarvane: mkdir");
    return -1;
}
