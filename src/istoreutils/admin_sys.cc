// zv_init_sys: create the three directories of the system istore.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/c_boundary.h"
#include "domain/layout.h"
#include "base/tree.h"
#include "transaction/holds.h"
#include "transaction/spare.h"
#include "zarvane.h"

namespace {

// Open to everyone: the system istore's programs run for any user.
#define ZV_SYS_DIR(text) {const_cast<char *>(text), zv::layout::kOpenMode}
const zv_dir kSystemDirs[] = {
    ZV_SYS_DIR(zv::layout::kSysIndex),
    ZV_SYS_DIR(zv::layout::kSysStore),
    ZV_SYS_DIR(zv::layout::kSysLinks),
};
#undef ZV_SYS_DIR

} // namespace

// Error policy: stop at the first directory that cannot be created; an
// entry already standing there, of any kind, is accepted.
namespace {

int init_sys(bool verbose)
{
    // Trees made here are none a spare's journal knows of; trees that are
    // all there already change nothing (zvsys prepares on every run).
    for (const zv_dir &dir : kSystemDirs) {
        struct stat st;
        if (::lstat(dir.path, &st) != 0) {
            (void)zv::txn::drop_spare(ZV_SCOPE_SYS, 0);
            (void)zv::txn::drop_holds(ZV_SCOPE_SYS, 0);
            break;
        }
    }
    for (const zv_dir &dir : kSystemDirs) {
        if (verbose)
            lg_printf(LG_INFO, "Creating %s", dir.path);
        if (make_dir_at(AT_FDCWD, dir.path, static_cast<mode_t>(dir.mode)) == 0 || errno == EEXIST)
            continue;
        switch (errno) {
        case EACCES: lg_printf(LG_ERROR, "Cannot create %s: permission denied", dir.path); return 1;
        case ENOSPC: lg_printf(LG_ERROR, "Cannot create %s: no space left on device", dir.path); return 1;
        case EROFS: lg_printf(LG_ERROR, "Cannot create %s: read-only filesystem", dir.path); return 1;
        default: lg_printf(LG_ERROR, "Cannot create %s: mkdir failed", dir.path); return -1;
        }
    }
    return 0;
}

} // namespace

extern "C" ZV_API int zv_init_sys(bool verbose)
{
    return zv::at_c_boundary(-1, [&] { return init_sys(verbose); });
}
