/* A user winning a race, made certain: preloaded into a tool, it lets the
 * first directory listing of a path ending in $ZV_SWAP_WHEN begin (however
 * the directory was opened; past as many as $ZV_SWAP_SKIP says), then renames
 * $ZV_SWAP_FROM away and puts a symbolic link to $ZV_SWAP_TO in its place,
 * as a user who owns the directory holding FROM may at any moment. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int swapped;

static void swap_after(const char *path)
{
    const char *when = getenv("ZV_SWAP_WHEN");
    const char *from = getenv("ZV_SWAP_FROM");
    const char *to = getenv("ZV_SWAP_TO");
    if (swapped || !when || !from || !to || !path)
        return;
    size_t lp = strlen(path), lw = strlen(when);
    if (lp < lw || strcmp(path + lp - lw, when) != 0)
        return;
    static int seen;
    const char *skip = getenv("ZV_SWAP_SKIP");
    if (skip && seen++ < atoi(skip))
        return;
    swapped = 1;
    char gone[4096];
    snprintf(gone, sizeof gone, "%s.gone", from);
    if (rename(from, gone) != 0 || symlink(to, from) != 0)
        fprintf(stderr, "swap_on_open: cannot swap %s\n", from);
}

static void swap_after_fd(int fd)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        swap_after(path);
    }
}

/* Listings through a DIR stream. */
DIR *fdopendir(int fd)
{
    static DIR *(*real)(int);
    if (!real)
        real = (DIR * (*)(int)) dlsym(RTLD_NEXT, "fdopendir");
    DIR *dir = real(fd);
    if (dir)
        swap_after_fd(fd);
    return dir;
}

/* Listings read straight from the descriptor. */
ssize_t getdents64(int fd, void *buf, size_t size)
{
    static ssize_t (*real)(int, void *, size_t);
    if (!real)
        real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "getdents64");
    ssize_t n = real(fd, buf, size);
    if (n > 0)
        swap_after_fd(fd);
    return n;
}
