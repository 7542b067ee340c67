// Crash points: the calls through which the library changes the disk,
// interposed (the library is linked statically into the test binary).
// Once armed, the process ends with _exit(kCrashed) right after the N-th
// of them, as a process killed at that point would. Owner and mode
// changes count too: a tree left with the wrong owner is as broken as one
// left half made.
//
// The definitions below are the program's own: include this header in
// exactly one file of a test binary.
#pragma once

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/interpose.h"

namespace zvtest::crash {

inline constexpr int kCrashed = 99;

// Armed only inside the child, around the work cut short.
inline bool g_armed = false;
inline long g_seen = 0;
inline long g_crash_at = 0;

// Arms the crash after the `n`-th disk change from now (0: never).
inline void arm(long n)
{
    g_seen = 0;
    g_crash_at = n;
    g_armed = n > 0;
}

inline void disarm() { g_armed = false; }

using zvtest::real;

// Called after each disk-changing call has been made.
inline int after(int result)
{
    if (g_armed && ++g_seen == g_crash_at)
        ::_exit(kCrashed);
    return result;
}

} // namespace zvtest::crash

extern "C" {

int rename(const char *from, const char *to) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *, const char *)>("rename");
    return after(fn(from, to));
}

int renameat(int fd1, const char *from, int fd2, const char *to) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, const char *, int, const char *)>("renameat");
    return after(fn(fd1, from, fd2, to));
}

int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    return after(fn(fd1, from, fd2, to, flags));
}

int unlink(const char *path) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *)>("unlink");
    return after(fn(path));
}

int unlinkat(int fd, const char *path, int flags) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, const char *, int)>("unlinkat");
    return after(fn(fd, path, flags));
}

int rmdir(const char *path) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *)>("rmdir");
    return after(fn(path));
}

int mkdir(const char *path, mode_t mode) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *, mode_t)>("mkdir");
    return after(fn(path, mode));
}

int mkdirat(int fd, const char *path, mode_t mode) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, const char *, mode_t)>("mkdirat");
    return after(fn(fd, path, mode));
}

int symlink(const char *target, const char *path) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *, const char *)>("symlink");
    return after(fn(target, path));
}

int symlinkat(const char *target, int fd, const char *path) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *, int, const char *)>("symlinkat");
    return after(fn(target, fd, path));
}

int link(const char *from, const char *to) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *, const char *)>("link");
    return after(fn(from, to));
}

int linkat(int fd1, const char *from, int fd2, const char *to, int flags) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    return after(fn(fd1, from, fd2, to, flags));
}

int chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *, uid_t, gid_t)>("chown");
    return after(fn(path, uid, gid));
}

int fchown(int fd, uid_t uid, gid_t gid) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, uid_t, gid_t)>("fchown");
    return after(fn(fd, uid, gid));
}

int fchownat(int fd, const char *path, uid_t uid, gid_t gid, int flags) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    return after(fn(fd, path, uid, gid, flags));
}

int chmod(const char *path, mode_t mode) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(const char *, mode_t)>("chmod");
    return after(fn(path, mode));
}

int fchmod(int fd, mode_t mode) noexcept
{
    using namespace zvtest::crash;
    static auto fn = real<int (*)(int, mode_t)>("fchmod");
    return after(fn(fd, mode));
}

// Opening changes the disk only when it creates.
int open(const char *path, int flags, ...)
{
    using namespace zvtest::crash;
    ZVTEST_OPEN_MODE(mode, flags)
    static auto fn = real<int (*)(const char *, int, ...)>("open");
    int fd = fn(path, flags, mode);
    return (flags & O_CREAT) ? after(fd) : fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    using namespace zvtest::crash;
    ZVTEST_OPEN_MODE(mode, flags)
    static auto fn = real<int (*)(int, const char *, int, ...)>("openat");
    int fd = fn(dirfd, path, flags, mode);
    return (flags & O_CREAT) ? after(fd) : fd;
}

} // extern "C"
