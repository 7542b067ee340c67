// Fuzz target: zv_zvpm2zvpkg on any bytes as a manifest file. The bytes
// are handed over as an anonymous memory file (/proc/self/fd/N), so the
// target needs no file system of its own. Besides the sanitizers' findings
// it checks that the record is always releasable: a result of 2 leaves the
// zeroed record zeroed, and every list ends with its terminating entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "zarvane.h"

namespace {

bool zeroed(const zv_pkg &pkg)
{
    static const zv_pkg zero{};
    return std::memcmp(&pkg, &zero, sizeof pkg) == 0;
}

// Walks a list to its terminating entry; a list without one makes the
// sanitizers report a read past the array.
void walk(const zv_dep *list)
{
    for (const zv_dep *d = list; d && d->name; ++d)
        if (d->version.major < 0 || d->version.minor < 0 || d->version.patch < 0)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = ::memfd_create("zvpm", MFD_CLOEXEC);
    static char path[64];
    if (fd < 0)
        std::abort();
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    zv_pkg pkg{};
    int rc = zv_zvpm2zvpkg(path, &pkg);
    if (rc != 0 && rc != 2)
        std::abort();
    if (rc == 2 && !zeroed(pkg))
        std::abort();
    walk(pkg.deps);
    walk(pkg.confs);
    zv_free_pkg(&pkg);
    return 0;
}
