// The walk over the packages of a store (store/REPO/NAME) that the rules
// of a change make: hidden names are skipped as the library's walks skip
// them, no symbolic link is followed at any level, and nothing that is
// not a directory is entered (a FIFO planted in a user's store included).
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include "base/dir_walk.h"
#include "base/unique_fd.h"

namespace zv::change {

inline constexpr int kStoreWalkFlags =
    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | kOpenBaseFlags;

// Calls fn(repo, name, package_fd) for every package directory of the
// store at `store`, with the package directory open.
template <class Fn>
void for_each_store_package(const char *store, Fn &&fn)
{
    UniqueFd store_fd(::open(store, kStoreWalkFlags));
    UniqueDir repos = UniqueDir::adopt(store_fd);
    if (!repos)
        return;
    for_each_entry(repos.get(), Hidden::Skip, [&](const dirent &repo) {
        UniqueFd repo_fd(::openat(repos.fd(), repo.d_name, kStoreWalkFlags));
        UniqueDir pkgs = UniqueDir::adopt(repo_fd);
        if (!pkgs)
            return true;
        for_each_entry(pkgs.get(), Hidden::Skip, [&](const dirent &pkg) {
            UniqueFd pkg_fd(::openat(pkgs.fd(), pkg.d_name, kStoreWalkFlags));
            if (pkg_fd)
                fn(repo.d_name, pkg.d_name, pkg_fd);
            return true;
        });
        return true;
    });
}

} // namespace zv::change
