#include "base/regular_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "base/write_all.h"

namespace zv {

OpenRegular open_regular_at(int dirfd, const char *name, int extra_flags, UniqueFd &fd,
                            struct stat &st)
{
    fd.reset(::openat(dirfd, name, O_RDONLY | O_NONBLOCK | kOpenBaseFlags | extra_flags));
    if (!fd)
        return OpenRegular::CannotOpen;
    if (::fstat(fd.get(), &st) != 0) {
        int error = errno;
        fd.reset();
        errno = error;
        return OpenRegular::CannotOpen;
    }
    if (!S_ISREG(st.st_mode)) {
        fd.reset();
        return OpenRegular::NotRegular;
    }
    return OpenRegular::Ok;
}

bool read_regular_at(int dirfd, const char *name, std::size_t limit, std::string &out)
{
    UniqueFd fd;
    struct stat st;
    if (open_regular_at(dirfd, name, O_NOFOLLOW, fd, st) != OpenRegular::Ok ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        return false;
    out.clear();
    // Sized once: grown chunk by chunk, a large file is copied over and
    // over into memory that has to be faulted in each time.
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[16384];
    bool read = read_chunks(fd.get(), buf, sizeof buf, [&](const char *data, std::size_t n) {
        out.append(data, n);
        return out.size() <= limit;
    });
    return read && out.size() <= limit;
}

} // namespace zv
