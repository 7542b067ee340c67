// Resolution below a directory without following symbolic links.
#include "base/beneath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/tree.h"

namespace zv {

namespace {

constexpr int kDirPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

int sys_openat2(int dirfd, const char *path, int flags, mode_t mode)
{
#ifdef SYS_openat2
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned>(flags);
    // The kernel refuses a mode without a creation flag.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
    (void)dirfd, (void)path, (void)flags, (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

// Splits a relative path into its non-empty components, one at a time,
// into a NUL-terminated name.
class Components {
public:
    explicit Components(const char *rel) : p_(rel) { skip_slashes(); }

    bool done() const { return *p_ == '\0'; }

    // Copies the next component into name_; false when it is longer than a
    // file name can be.
    bool next()
    {
        const char *start = p_;
        std::size_t n = std::strcspn(p_, "/");
        p_ += n;
        skip_slashes();
        if (n >= sizeof name_) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(name_, start, n);
        name_[n] = '\0';
        return true;
    }

    const char *name() const { return name_; }

private:
    void skip_slashes()
    {
        while (*p_ == '/')
            ++p_;
    }

    const char *p_;
    char name_[NAME_MAX + 1];
};

} // namespace

bool openat2_works(int dirfd)
{
    int fd = sys_openat2(dirfd, ".", kDirPathFlags, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int open_beneath(int base, const char *rel, int flags, mode_t mode, BeneathMode how)
{
    flags |= O_NOFOLLOW | kOpenBaseFlags;
    while (*rel == '/')
        ++rel;
    if (how == BeneathMode::Openat2)
        return sys_openat2(base, *rel ? rel : ".", flags, mode);

    // A trailing "/" names a directory; it must not make the last
    // component's link be followed, as it would in a plain openat.
    std::size_t len = std::strlen(rel);
    if (len > 0 && rel[len - 1] == '/')
        flags |= O_DIRECTORY;
    Components parts(rel);
    if (parts.done())
        return ::openat(base, ".", flags, mode);
    UniqueFd dir;
    int at = base;
    for (;;) {
        if (!parts.next())
            return -1;
        if (std::strcmp(parts.name(), "..") == 0) {
            errno = EXDEV;
            return -1;
        }
        if (parts.done())
            return ::openat(at, parts.name(), flags, mode);
        dir.reset(::openat(at, parts.name(), kDirPathFlags));
        if (!dir)
            return -1;
        at = dir.get();
    }
}

int make_dirs_beneath(int base, const char *rel, mode_t mode)
{
    Components parts(rel);
    UniqueFd dir(::openat(base, ".", kDirPathFlags));
    bool made = false;
    while (dir && !parts.done()) {
        if (!parts.next())
            return -1;
        if (std::strcmp(parts.name(), "..") == 0) {
            errno = EXDEV;
            return -1;
        }
        // A component already there is opened, not made again to meet
        // EEXIST; once one was made, those below it are missing too.
        int next = made ? -1 : ::openat(dir.get(), parts.name(), kDirPathFlags);
        if (next < 0 && (made || errno == ENOENT)) {
            next = make_dir_open_at(dir.get(), parts.name(), mode);
            made = next >= 0;
            if (next < 0 && errno == EEXIST)
                next = ::openat(dir.get(), parts.name(), kDirPathFlags);
        }
        dir.reset(next);
    }
    return dir.release();
}

int open_or_make_dirs_beneath(int base, const char *rel, mode_t mode, BeneathMode how)
{
    int fd = open_beneath(base, rel, O_PATH | O_DIRECTORY, 0, how);
    if (fd < 0 && errno == ENOENT)
        fd = make_dirs_beneath(base, rel, mode);
    return fd;
}

} // namespace zv
