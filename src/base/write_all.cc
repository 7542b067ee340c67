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

namespace {

// After a short write of `done` bytes: one more write of the rest tells
// why (a full file system says ENOSPC only then); the write stays a
// failure, with that errno, or EIO when the rest went out after all.
template <class Write> void tell_short_write(Write &&write, const void *data, std::size_t size,
                                             std::size_t done)
{
    ssize_t n;
    do
        n = write(static_cast<const char *>(data) + done, size - done, done);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        errno = EIO;
}

} // namespace

bool write_whole_once(int fd, const void *data, std::size_t size)
{
    auto write = [fd](const void *p, std::size_t n, std::size_t) { return ::write(fd, p, n); };
    for (;;) {
        ssize_t n = write(data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 && static_cast<std::size_t>(n) != size)
            tell_short_write(write, data, size, static_cast<std::size_t>(n));
        return n >= 0 && static_cast<std::size_t>(n) == size;
    }
}

bool pwrite_whole_once(int fd, const void *data, std::size_t size, off_t offset)
{
    auto write = [fd, offset](const void *p, std::size_t n, std::size_t done) {
        return ::pwrite(fd, p, n, offset + static_cast<off_t>(done));
    };
    for (;;) {
        ssize_t n = write(data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 && static_cast<std::size_t>(n) != size)
            tell_short_write(write, data, size, static_cast<std::size_t>(n));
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
