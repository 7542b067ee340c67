/*
 * Checks and prepares the directories that istores live in. The checks read the file system afresh
 * and answer yes or no, while the two preparing functions work from parent to child, stop at the
 * first failure and print why. Widening differs: a directory it cannot change gets a warning and
 * the loop goes on.
 */
#include "istore.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/layout.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "tool_output.h"

namespace zvtools {

bool may_write_zarvane()
{
    // The lock, stage and old directories are made below /zarvane/usr,
    // for the system istore too.
    for (const char *dir : {zv_root.path, zv_usr.path}) {
        // Making an entry in a directory takes both write and search rights, and AT_EACCESS tests
        // them for the effective ids. Other errors, such as ENOENT, do not count as missing
        // rights.
        if (::faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0 &&
            (errno == EACCES || errno == EPERM))
            return false;
    }
    return true;
}

void widen_ways_in(bool verbose)
{
    using zv::layout::kOpenMode;
    for (const char *way : zv::layout::kWaysIn) {
        zv::UniqueFd fd(::open(way, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
        struct stat st;
        // Check and change go through one descriptor, so they concern the same directory even if
        // the path is replaced meanwhile. Mode 0700 lacks bits of 0755 and is widened; 0775 has
        // them all and is left alone.
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != 0 ||
            (st.st_mode & kOpenMode) == kOpenMode)
            continue;
        if (::fchmod(fd.get(), kOpenMode) != 0) {
            print_warning("Cannot open %s to users (mode 0755): %s", way, std::strerror(errno));
            continue;
        }
        // `st` was read before fchmod, so it still gives the old mode.
        if (verbose)
            print_info("Widened %s from mode %04o to 0755 so that users can reach it", way,
                       static_cast<unsigned>(st.st_mode & 07777));
    }
}

bool prepare_user_skeleton()
{
    static const zv_dir usr_links{const_cast<char *>(zv::layout::kUsrLinks), zv::layout::kOpenMode};
    for (const zv_dir *dir : {&zv_root, &zv_usr, &zv_usr_index, &zv_usr_store, &usr_links}) {
        if (zv_mkdir(dir) != 0) {
            print_error("Cannot create %s", dir->path);
            return false;
        }
    }
    return true;
}

bool user_istore_exists(uint32_t uid)
{
    return zv_usr_istore_exists(INDEX, uid) && zv_usr_istore_exists(STORE, uid);
}

bool user_commit_interrupted(uint32_t uid)
{
    zv::Path old_dir;
    zv::layout::old_dir_path(ZV_SCOPE_USR, uid, old_dir);
    struct stat st;
    return ::lstat(old_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool prepare_system_istore()
{
    if (zv_mkdir(&zv_root) != 0 || zv_mkdir(&zv_sys) != 0) {
        print_error("Cannot prepare %s for the system istore", zv_sys.path);
        return false;
    }
    if (zv_init_sys(false) != 0) {
        print_error("Cannot create the system istore below %s", zv_sys.path);
        return false;
    }
    zv_context live;
    zv_init_live_context(&live, ZV_SCOPE_SYS, 0);
    zv::Path current;
    current.format("%s/current", live.index);
    struct stat st;
    // An existing `current` link, even a dangling one, skips the rebuild.
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return true;
    if (zv_rebuild_index(&live) != 0) {
        print_error("Cannot write the first index of the system istore in %s", live.index);
        return false;
    }
    return true;
}

} // namespace zvtools
