/* A worker killed mid-change, made certain: preloaded into zvd, it ends
 * the process that makes the $ZV_KILL_AT_CHANGE-th change of the disk
 * through the calls a change of an istore makes (mkdirat, renameat,
 * linkat, symlinkat, unlinkat and their kin) with SIGKILL, right after
 * that call, as a kill at that moment would; $ZV_STOP_AT_CHANGE stops it
 * there instead (SIGSTOP), for a test to act while it waits. Each worker
 * counts its own changes from its start (zvd itself makes none of them). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static long seen;

static void count(void)
{
    const char *kill_at = getenv("ZV_KILL_AT_CHANGE");
    const char *stop_at = getenv("ZV_STOP_AT_CHANGE");
    ++seen;
    if (kill_at && seen == atol(kill_at))
        kill(getpid(), SIGKILL);
    if (stop_at && seen == atol(stop_at))
        kill(getpid(), SIGSTOP);
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int mkdirat(int dir, const char *path, mode_t mode)
{
    int r = REAL("mkdirat", int (*)(int, const char *, mode_t))(dir, path, mode);
    count();
    return r;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    int r = REAL("renameat", int (*)(int, const char *, int, const char *))(from_dir, from, to_dir, to);
    count();
    return r;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    int r = REAL("renameat2", int (*)(int, const char *, int, const char *, unsigned))(
        from_dir, from, to_dir, to, flags);
    count();
    return r;
}

int rename(const char *from, const char *to)
{
    int r = REAL("rename", int (*)(const char *, const char *))(from, to);
    count();
    return r;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    int r = REAL("linkat", int (*)(int, const char *, int, const char *, int))(from_dir, from,
                                                                               to_dir, to, flags);
    count();
    return r;
}

int symlinkat(const char *target, int dir, const char *path)
{
    int r = REAL("symlinkat", int (*)(const char *, int, const char *))(target, dir, path);
    count();
    return r;
}

int unlinkat(int dir, const char *path, int flags)
{
    int r = REAL("unlinkat", int (*)(int, const char *, int))(dir, path, flags);
    count();
    return r;
}
