// The walk over the packages of a store (store/REPO/NAME) that the rules
// of a change make: hidden names are skipped as the library's walks skip
// them, no symbolic link is followed at any level, and nothing that is
// not a directory is entered (a FIFO planted in a user's store included).
// Every name the walk looks at takes one entry of the istore's read
// budget, hidden names and names of records included, so that a user's
// store of any size costs a bounded walk.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include "base/dir_walk.h"
#include "base/read_budget.h"
#include "base/unique_fd.h"

namespace zv::change {

inline constexpr int kStoreWalkFlags =
    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | kOpenBaseFlags;

// Takes an entry of `budget` for a listed name; true when the walk goes
// into it: the budget held, the name is not hidden, and it may be a
// directory (a type that the file system reports as another is not).
inline bool walk_into(const dirent &entry, ReadBudget &budget)
{
    return budget.take_entry() && entry.d_name[0] != '.' &&
           (entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN);
}

// Calls fn(repo, name, repo_fd, package_fd) for every package directory of
// the store at `store`, with its repository and package directories open;
// the walk stops once `budget` is spent.
template <class Fn>
void for_each_store_package(const char *store, ReadBudget &budget, Fn &&fn)
{
    UniqueFd store_fd(::open(store, kStoreWalkFlags));
    UniqueDir repos = UniqueDir::adopt(store_fd);
    if (!repos)
        return;
    for_each_entry(repos.get(), Hidden::Keep, [&](const dirent &repo) {
        if (!walk_into(repo, budget))
            return !budget.spent();
        UniqueFd repo_fd(::openat(repos.fd(), repo.d_name, kStoreWalkFlags));
        UniqueDir pkgs = UniqueDir::adopt(repo_fd);
        if (!pkgs)
            return true;
        for_each_entry(pkgs.get(), Hidden::Keep, [&](const dirent &pkg) {
            if (!walk_into(pkg, budget))
                return !budget.spent();
            UniqueFd pkg_fd(::openat(pkgs.fd(), pkg.d_name, kStoreWalkFlags));
            if (pkg_fd)
                fn(repo.d_name, pkg.d_name, pkgs.fd(), pkg_fd);
            return !budget.spent();
        });
        return !budget.spent();
    });
}

} // namespace zv::change
