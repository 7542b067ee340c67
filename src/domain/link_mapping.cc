// The link mapping from a path below a version directory to its link path.
#include "domain/link_mapping.h"

#include <cstring>

namespace zv {

const char *link_relative_path(const char *path, std::size_t version_len)
{
    // A path cut at its buffer's end can be shorter than the version
    // directory; nothing of it lies below.
    const char *rest = path + ::strnlen(path, version_len);
    if (*rest == '/')
        ++rest;
    if (std::strncmp(rest, "usr/", 4) == 0)
        rest += 4;
    return rest;
}

void link_path_of(const char *links, const char *path, std::size_t version_len, Path &out)
{
    // copy + push is "%s/%s" into the buffer, cut the same way.
    out.copy(links);
    (void)out.push(link_relative_path(path, version_len));
}

bool is_published(char type, const char *path)
{
    if (type != 'f' && type != 'l')
        return false;
    for (const char *p = path;;) {
        if (*p == '.')
            return false;
        const char *slash = std::strchr(p, '/');
        if (!slash)
            return true;
        p = slash + 1;
    }
}

} // namespace zv
