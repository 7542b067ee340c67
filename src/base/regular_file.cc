#include "base/regular_file.h"

#include <cerrno>
#include <fcntl.h>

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

} // namespace zv
