// The walk over the packages of a store (store/REPO/NAME) that the tools'
// plans make: hidden names are skipped as the library's walks skip them,
// no symbolic link is followed at any level, and nothing that is not a
// directory is entered (a FIFO planted in a user's store included).
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include "base/dir_walk.h"
#include "base/unique_fd.h"

namespace zvtools {

inline constexpr int kStoreWalkFlags =
    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | zv::kOpenBaseFlags;

// Calls fn(repo, name, package_fd) for every package directory of the
// store at `store`, with the package directory open.
template <class Fn>
void for_each_store_package(const char *store, Fn &&fn)
{
    zv::UniqueFd store_fd(::open(store, kStoreWalkFlags));
    zv::UniqueDir repos = zv::UniqueDir::adopt(store_fd);
    if (!repos)
        return;
    zv::for_each_entry(repos.get(), zv::Hidden::Skip, [&](const dirent &repo) {
        zv::UniqueFd repo_fd(::openat(repos.fd(), repo.d_name, kStoreWalkFlags));
        zv::UniqueDir pkgs = zv::UniqueDir::adopt(repo_fd);
        if (!pkgs)
            return true;
        zv::for_each_entry(pkgs.get(), zv::Hidden::Skip, [&](const dirent &pkg) {
            zv::UniqueFd pkg_fd(::openat(pkgs.fd(), pkg.d_name, kStoreWalkFlags));
            if (pkg_fd)
                fn(repo.d_name, pkg.d_name, pkg_fd);
            return true;
        });
        return true;
    });
}

} // namespace zvtools
