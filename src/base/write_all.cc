#include "base/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace zv {

bool write_all(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_whole_once(int fd, const void *data, std::size_t size)
{
    for (;;) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 && static_cast<std::size_t>(n) != size)
            errno = EIO;
        return n >= 0 && static_cast<std::size_t>(n) == size;
    }
}

bool pwrite_whole_once(int fd, const void *data, std::size_t size, off_t offset)
{
    for (;;) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 && static_cast<std::size_t>(n) != size)
            errno = EIO;
        return n >= 0 && static_cast<std::size_t>(n) == size;
    }
}

bool copy_to_end(int from, int to)
{
    char buf[65536];
    return read_chunks(from, buf, sizeof buf,
                       [to](const char *data, std::size_t n) { return write_all(to, data, n); });
}

} // namespace zv
