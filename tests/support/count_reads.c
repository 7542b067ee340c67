/* What a tool opens and reads below some trees, counted from inside it:
 * preloaded into the tool, it counts every open of a path that begins with
 * one of the colon-separated prefixes of $ZV_COUNT_UNDER (relative names
 * resolved against the directory descriptor they are opened from) and
 * every byte read from a descriptor of such a path, and writes
 * "opens N\nbytes M\n" to $ZV_COUNT_OUT when the tool exits. A tool that
 * reads more than $ZV_COUNT_CEILING bytes there is stopped at once (exit
 * status 124, with what it counted written), so that unbounded work fails
 * its test at once instead of running on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static unsigned long long opens, bytes;

static void write_counts(void)
{
    const char *out = getenv("ZV_COUNT_OUT");
    if (!out)
        return;
    FILE *f = fopen(out, "we");
    if (!f)
        return;
    fprintf(f, "opens %llu\nbytes %llu\n", __atomic_load_n(&opens, __ATOMIC_SEQ_CST),
            __atomic_load_n(&bytes, __ATOMIC_SEQ_CST));
    fclose(f);
}

__attribute__((destructor)) static void at_exit(void) { write_counts(); }

static int counted_path(const char *path)
{
    const char *under = getenv("ZV_COUNT_UNDER");
    if (!under || !path)
        return 0;
    while (*under) {
        const char *end = strchr(under, ':');
        size_t len = end ? (size_t)(end - under) : strlen(under);
        if (len > 0 && strncmp(path, under, len) == 0)
            return 1;
        under += len + (end ? 1 : 0);
    }
    return 0;
}

static int fd_path(int fd, char *path, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, size - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return 1;
}

static void count_open(int dirfd, const char *name, int fd)
{
    if (fd < 0 || !name)
        return;
    char path[8192];
    if (name[0] == '/') {
        snprintf(path, sizeof path, "%s", name);
    } else {
        char dir[4096];
        if (dirfd == AT_FDCWD ? !getcwd(dir, sizeof dir) : !fd_path(dirfd, dir, sizeof dir))
            return;
        snprintf(path, sizeof path, "%s/%s", dir, name);
    }
    if (counted_path(path))
        __atomic_add_fetch(&opens, 1, __ATOMIC_SEQ_CST);
}

static void count_read(int fd, ssize_t n)
{
    char path[4096];
    if (n <= 0 || !fd_path(fd, path, sizeof path) || !counted_path(path))
        return;
    unsigned long long total = __atomic_add_fetch(&bytes, (unsigned long long)n, __ATOMIC_SEQ_CST);
    const char *ceiling = getenv("ZV_COUNT_CEILING");
    if (ceiling && total > strtoull(ceiling, NULL, 10)) {
        write_counts();
        _exit(124);
    }
}

#define REAL(name, type) \
    static __typeof__((type)0) real; \
    if (!real) \
        real = (type)dlsym(RTLD_NEXT, name)

static mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_AT(fn) \
    int fn(int dirfd, const char *name, int flags, ...) \
    { \
        REAL(#fn, int (*)(int, const char *, int, ...)); \
        va_list ap; \
        va_start(ap, flags); \
        mode_t mode = mode_arg(flags, ap); \
        va_end(ap); \
        int fd = real(dirfd, name, flags, mode); \
        count_open(dirfd, name, fd); \
        return fd; \
    }

#define OPEN(fn) \
    int fn(const char *name, int flags, ...) \
    { \
        REAL(#fn, int (*)(const char *, int, ...)); \
        va_list ap; \
        va_start(ap, flags); \
        mode_t mode = mode_arg(flags, ap); \
        va_end(ap); \
        int fd = real(name, flags, mode); \
        count_open(AT_FDCWD, name, fd); \
        return fd; \
    }

OPEN(open)
OPEN(open64)
OPEN_AT(openat)
OPEN_AT(openat64)

/* What a fortified build calls in their place. */
int __open_2(const char *name, int flags)
{
    REAL("__open_2", int (*)(const char *, int));
    int fd = real(name, flags);
    count_open(AT_FDCWD, name, fd);
    return fd;
}

int __openat_2(int dirfd, const char *name, int flags)
{
    REAL("__openat_2", int (*)(int, const char *, int));
    int fd = real(dirfd, name, flags);
    count_open(dirfd, name, fd);
    return fd;
}

ssize_t read(int fd, void *buf, size_t size)
{
    REAL("read", ssize_t(*)(int, void *, size_t));
    ssize_t n = real(fd, buf, size);
    count_read(fd, n);
    return n;
}

ssize_t __read_chk(int fd, void *buf, size_t size, size_t buflen)
{
    REAL("__read_chk", ssize_t(*)(int, void *, size_t, size_t));
    ssize_t n = real(fd, buf, size, buflen);
    count_read(fd, n);
    return n;
}

ssize_t pread(int fd, void *buf, size_t size, off_t offset)
{
    REAL("pread", ssize_t(*)(int, void *, size_t, off_t));
    ssize_t n = real(fd, buf, size, offset);
    count_read(fd, n);
    return n;
}

ssize_t pread64(int fd, void *buf, size_t size, off_t offset)
{
    REAL("pread64", ssize_t(*)(int, void *, size_t, off_t));
    ssize_t n = real(fd, buf, size, offset);
    count_read(fd, n);
    return n;
}
