/* A package file on a mount that stalls, without the mount: preloaded
 * into zvd, it makes every pread of a regular file whose sticky bit is set
 * wait as a read of a stalled FUSE file does, until a signal cuts it short
 * (EINTR); reads of every other file are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const struct timespec hour = {3600, 0};
        if (nanosleep(&hour, NULL) != 0)
            return -1;  /* errno is EINTR */
    }
    ssize_t (*real)(int, void *, size_t, off_t) =
        (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
    return pread(fd, buf, count, offset);
}
