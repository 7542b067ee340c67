// Index file names and the `current` link.
#include "domain/index_name.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace zv::index {

bool format_name(char (&name)[kNameSize])
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    if (now == static_cast<std::time_t>(-1) || !::localtime_r(&now, &local))
        return false;
    return std::strftime(name, sizeof name, "index-%m_%d_%Y@%H:%M", &local) != 0;
}

bool free_name(int dir_fd, char (&name)[kNameSize])
{
    // Keeps the plain name apart, so that each try adds one suffix to it (".2", then ".3") and
    // suffixes do not pile up.
    char base[kNameSize];
    if (!format_name(base))
        return false;
    std::memcpy(name, base, sizeof base);
    struct stat st;
    for (unsigned n = 2; n < 100000; ++n) {
        // Only ENOENT shows a name to be free; after any other error the next number is tried.
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return true;
        // snprintf returns the length it needed, so 64 or more means the name was cut.
        if (std::snprintf(name, sizeof name, "%s.%u", base, n) >= static_cast<int>(sizeof name))
            return false;
    }
    return false;
}

int replace_current_link(int dir_fd, const char *target)
{
    (void)::unlinkat(dir_fd, kCurrentLink, 0);
    // symlinkat replaces nothing, so an entry that unlinkat could not remove makes it fail.
    return ::symlinkat(target, dir_fd, kCurrentLink) == 0 ? 0 : -1;
}

int give_link_to(int dir_fd, const char *name, uid_t uid)
{
    // O_PATH with O_NOFOLLOW opens the link itself, and the owner is then changed through that
    // descriptor.
    UniqueFd link(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | kOpenBaseFlags));
    struct stat st;
    if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode))
        return -1;
    return ::fchownat(link.get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 ? 0 : -1;
}

} // namespace zv::index
