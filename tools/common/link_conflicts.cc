#include "link_conflicts.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/link_mapping.h"
#include "base/dir_walk.h"
#include "base/unique_fd.h"

namespace zvtools {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// The links-tree paths of one version directory's symbolic links and
// directories.
struct Shape {
    std::set<std::string> links;
    std::set<std::string> dirs;
};

// Calls fn(links-tree path, type) for every entry below the version
// directory `version_fd` (whose path is `version_path`), directories
// before what they hold. The walk keeps its pending directories on the
// heap, takes any depth and never follows a link.
template <class Fn>
void walk_version(int version_fd, const std::string &version_path, Fn &&fn)
{
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = std::move(pending.back());
        pending.pop_back();
        zv::UniqueFd fd(rel.empty() ? ::openat(version_fd, ".", kDirFlags)
                                    : ::openat(version_fd, rel.c_str(), kDirFlags));
        zv::UniqueDir dir = zv::UniqueDir::adopt(fd);
        if (!dir)
            continue;
        zv::for_each_entry(dir.get(), zv::Hidden::Skip, [&](const dirent &entry) {
            mode_t type = zv::entry_type_nofollow(dir.fd(), entry);
            std::string child = rel.empty() ? entry.d_name : rel + "/" + entry.d_name;
            std::string full = version_path + "/" + child;
            fn(std::string(zv::link_relative_path(full.c_str(), version_path.size())), type);
            if (type == S_IFDIR)
                pending.push_back(std::move(child));
            return true;
        });
    }
}

// Calls fn(repo, name, version, version_fd) for every version directory
// of the store; fn returns false to stop.
template <class Fn>
void for_each_version(const char *store, Fn &&fn)
{
    zv::UniqueFd store_fd(::open(store, kDirFlags));
    zv::UniqueDir repos = zv::UniqueDir::adopt(store_fd);
    if (!repos)
        return;
    bool go = true;
    zv::for_each_entry(repos.get(), zv::Hidden::Skip, [&](const dirent &repo) {
        zv::UniqueFd repo_fd(::openat(repos.fd(), repo.d_name, kDirFlags));
        zv::UniqueDir pkgs = zv::UniqueDir::adopt(repo_fd);
        if (!pkgs)
            return true;
        zv::for_each_entry(pkgs.get(), zv::Hidden::Skip, [&](const dirent &pkg) {
            zv::UniqueFd pkg_fd(::openat(pkgs.fd(), pkg.d_name, kDirFlags));
            zv::UniqueDir versions = zv::UniqueDir::adopt(pkg_fd);
            if (!versions)
                return true;
            zv::for_each_entry(versions.get(), zv::Hidden::Skip, [&](const dirent &version) {
                zv::UniqueFd version_fd(::openat(versions.fd(), version.d_name, kDirFlags));
                if (version_fd)
                    go = fn(repo.d_name, pkg.d_name, version.d_name, version_fd.get());
                return go;
            });
            return go;
        });
        return go;
    });
}

} // namespace

std::optional<LinkConflict> find_link_conflict(const zv_context &ctx, const char *repo,
                                               const char *name, const char *version)
{
    const std::string store = ctx.store;
    const std::string own = std::string(repo) + "/" + name;
    const std::string own_path = store + "/" + own + "/" + version;
    Shape shape;
    {
        zv::UniqueFd fd(::open(own_path.c_str(), kDirFlags));
        if (!fd)
            return std::nullopt;
        walk_version(fd.get(), own_path, [&](std::string path, mode_t type) {
            if (type == S_IFLNK)
                shape.links.insert(std::move(path));
            else if (type == S_IFDIR)
                shape.dirs.insert(std::move(path));
        });
    }
    if (shape.links.empty() && shape.dirs.empty())
        return std::nullopt;

    std::optional<LinkConflict> found;
    for_each_version(ctx.store, [&](const char *r, const char *n, const char *v, int fd) {
        std::string other = std::string(r) + "/" + n;
        // Every version of the package itself is its own to replace.
        if (other == own)
            return true;
        walk_version(fd, store + "/" + other + "/" + v, [&](const std::string &path, mode_t type) {
            if (found)
                return;
            if (type == S_IFDIR && shape.links.count(path) != 0)
                found = LinkConflict{path, own, other};
            else if (type == S_IFLNK && shape.dirs.count(path) != 0)
                found = LinkConflict{path, other, own};
        });
        return !found;
    });
    return found;
}

} // namespace zvtools
