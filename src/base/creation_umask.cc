#include "base/creation_umask.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace zv {

namespace {

// The "Umask:" line of /proc/self/status: umask() itself would set it,
// and another thread's files made in between would get the stand-in.
std::optional<mode_t> read_umask()
{
    UniqueFd status(::open("/proc/self/status", O_RDONLY | kOpenBaseFlags));
    if (!status)
        return std::nullopt;
    // The line comes second, after the command name (at most 64 bytes).
    char buf[512];
    ssize_t n = ::read(status.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    const char *line = std::strstr(buf, "\nUmask:\t");
    if (!line)
        return std::nullopt;
    mode_t mask = 0;
    const char *p = line + std::strlen("\nUmask:\t");
    for (; *p >= '0' && *p <= '7'; ++p)
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(*p - '0'));
    if (*p != '\n')
        return std::nullopt;
    return mask & 0777;
}

bool has_no_default_acl(int dir)
{
    UniqueFd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | kOpenBaseFlags));
    if (!d)
        return false;
    if (::fgetxattr(d.get(), "system.posix_acl_default", nullptr, 0) >= 0)
        return false;
    return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

} // namespace

std::optional<mode_t> creation_umask(int dir)
{
    if (!has_no_default_acl(dir))
        return std::nullopt;
    return read_umask();
}

} // namespace zv
