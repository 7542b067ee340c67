// zv_init_user and zv_delete_user: create and remove a user's istore.
//
// The uid is written unsigned into paths and messages, so that every uid
// names the same directories as the contexts of the istore do.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/c_boundary.h"
#include "domain/index_name.h"
#include "domain/layout.h"
#include "transaction/generation.h"
#include "transaction/holds.h"
#include "transaction/spare.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "zarvane.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;
// Like every index file of a user istore: the uid's alone.
constexpr mode_t kUserIndexFileMode = zv::index::kUserFileMode;

struct UserPaths {
    zv::Path index;
    zv::Path store;
    zv::Path links;
};

void form_user_paths(uint32_t uid, UserPaths &paths)
{
    derive_base_paths(ZV_SCOPE_USR, uid, paths.index.data(), paths.store.data(),
                      paths.links.data());
    paths.index.resync();
    paths.store.resync();
    paths.links.resync();
}

// Reports a failed creation of the user's index or store directory (the
// links directory shares the store's texts). Returns 1 for the errors a
// user can act on, -1 for any other.
int report_mkdir_failure(const char *what, int error)
{
    const char *reason = nullptr;
    switch (error) {
    case ENOENT: reason = "parent directory does not exist"; break;
    case EACCES: reason = "permission denied"; break;
    case EEXIST: reason = "directory already exists"; break;
    case ENOSPC: reason = "no space left on device"; break;
    case EROFS: reason = "read only filesystem"; break;
    default:
        std::fputs("libzarvane: mkdir error in function zv_init_user\n", stdout);
        return -1;
    }
    lg_printf(LG_ERROR, "Cannot create %s: %s", what, reason);
    return 1;
}

// Gives the directory to the uid, mode 0700 whatever the umask, through a
// descriptor, so that an entry swapped in its place is never handed over.
// Returns the open directory, or an empty one when opening or the change
// of owner or mode failed.
zv::UniqueFd give_dir_to(const char *path, uint32_t uid)
{
    zv::UniqueFd fd(::open(path, kDirFlags));
    if (fd && zv::layout::settle_tree(fd.get(), ZV_SCOPE_USR, uid) != 0)
        fd.reset();
    return fd;
}

// The first index file, listing no packages, and its `current` link, both
// owned by the uid. Returns false when either cannot be made or handed
// over.
bool write_first_index(int index_fd, uint32_t uid)
{
    char name[zv::index::kNameSize];
    if (!zv::index::format_name(name))
        return false;
    // The directory was created empty by this call, so any entry of this
    // name was planted there since: it is neither truncated nor followed.
    zv::UniqueFd file(::openat(index_fd, name,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | zv::kOpenBaseFlags,
                               kUserIndexFileMode));
    if (!file)
        return false;
    char header[64];
    int n = std::snprintf(header, sizeof header, "uid = %d\nlisted = 0\n\n",
                          static_cast<int32_t>(uid));
    if (!zv::write_all(file.get(), header, static_cast<std::size_t>(n)) ||
        ::fchown(file.get(), uid, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(file.get(), kUserIndexFileMode) != 0 || file.close() != 0)
        return false;
    return zv::index::replace_current_link(index_fd, name) == 0 &&
           zv::index::give_link_to(index_fd, zv::index::kCurrentLink, uid) == 0;
}

} // namespace

namespace {

int init_user(uint32_t uid, bool verbose)
{
    if (verbose)
        lg_printf(LG_INFO, "Checking if UID is within acceptable bounds...");
    if (uid < zv::layout::kFirstUserUid) {
        if (verbose)
            lg_printf(LG_ERROR, "Attempted to create index and store for UID < 1000. Quitting...");
        return 2;
    }

    // Nothing a spare of an earlier istore of this uid holds comes back,
    // nor any change kept of it, nor its holds.
    (void)zv::txn::drop_spare(ZV_SCOPE_USR, uid);
    (void)zv::txn::drop_generations(ZV_SCOPE_USR, uid);
    (void)zv::txn::drop_holds(ZV_SCOPE_USR, uid);
    if (verbose)
        lg_printf(LG_INFO, "Constructing paths for index and store...");
    UserPaths paths;
    form_user_paths(uid, paths);
    if (verbose)
        lg_printf(LG_INFO, "Paths constructed:\n%s\n%s", paths.index.c_str(), paths.store.c_str());

    struct Step {
        const char *label;
        const char *what;
        const char *path;
    } steps[] = {
        {"index", "index", paths.index.c_str()},
        {"store", "store", paths.store.c_str()},
        {"links", "store", paths.links.c_str()},
    };
    for (const Step &step : steps) {
        if (verbose)
            lg_printf(LG_INFO, "Attempting to create %s directory at %s", step.label, step.path);
        // Only this one directory: its parent must exist already.
        if (::mkdir(step.path, zv::layout::kPrivateMode) != 0)
            return report_mkdir_failure(step.what, errno);
    }

    if (verbose)
        lg_printf(LG_INFO, "Changing ownership of index and store to UID %u", uid);
    if (!give_dir_to(paths.store.c_str(), uid))
        return 1;
    zv::UniqueFd index_fd = give_dir_to(paths.index.c_str(), uid);
    if (!index_fd || !give_dir_to(paths.links.c_str(), uid))
        return 1;

    if (!write_first_index(index_fd.get(), uid)) {
        lg_printf(LG_ERROR, "Cannot create initial index file");
        return 1;
    }
    return 0;
}

} // namespace

extern "C" ZV_API int zv_init_user(uint32_t uid, bool verbose)
{
    return zv::at_c_boundary(1, [&] { return init_user(uid, verbose); });
}

namespace {

int delete_user(uint32_t uid, bool verbose)
{
    UserPaths paths;
    form_user_paths(uid, paths);
    (void)zv::txn::drop_spare(ZV_SCOPE_USR, uid);
    // Its holds go with the istore, whatever else of it stays.
    (void)zv::txn::drop_holds(ZV_SCOPE_USR, uid);
    if (verbose)
        lg_printf(LG_INFO, "Removing Zarvane directories for UID %u...", uid);

    struct Step {
        const char *what;
        const char *path;
    } steps[] = {
        {"index", paths.index.c_str()},
        {"store", paths.store.c_str()},
        {"links", paths.links.c_str()},
    };
    for (const Step &step : steps) {
        if (zv_rmdir_recursive(step.path) != 0) {
            lg_printf(LG_ERROR, "Failed to remove %s for UID %u", step.what, uid);
            return 1;
        }
    }
    // The spare holds the user's earlier trees: they go with the istore.
    zv::Path spare;
    zv::layout::spare_dir_path(ZV_SCOPE_USR, uid, spare);
    (void)zv_rmdir_recursive(spare.c_str());
    lg_printf(LG_SUCCESS, "Successfully removed Zarvane directories for UID %u.", uid);
    return 0;
}

} // namespace

extern "C" ZV_API int zv_delete_user(uint32_t uid, bool verbose)
{
    return zv::at_c_boundary(1, [&] { return delete_user(uid, verbose); });
}
