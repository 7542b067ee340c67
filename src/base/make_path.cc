// make_path: create a directory chain.
#include <cerrno>
#include <sys/stat.h>

#include "base/path_buffer.h"
#include "base/tree.h"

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
    if (::mkdir(text, mode) == 0 || errno == EEXIST)
        return 0;
    // A leading "/" is never a cut point.
    for (char *p = text + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        int rc = ::mkdir(text, mode);
        *p = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    if (::mkdir(text, mode) != 0 && errno != EEXIST)
        return -1;
    return 0;
}
