// zv_remove_pkg: remove one package (every installed version) from a
// store, its first-listed version's links from a live links tree, and
// rebuild the index.
//
// Both trees may belong to the istore's user while the removal runs as
// root, so every walk goes through directory descriptors and never follows
// a symbolic link: not on the way to the package, not inside it and not
// on the way to a link that is removed. A link planted anywhere there
// cannot make the removal delete something outside the trees.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/c_boundary.h"
#include "domain/results.h"
#include "base/beneath.h"
#include "domain/link_mapping.h"
#include "base/pending_stack.h"
#include "istoreutils/index_writer.h"
#include "istoreutils/record_format.h"
#include "transaction/spare.h"
#include "domain/store_names.h"
#include "base/dir_walk.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "zarvane.h"

namespace {

using zv::OwnedPath;
using zv::PendingStack;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

zv::UniqueDir open_dir_at(int dirfd, const char *name)
{
    zv::UniqueFd fd(::openat(dirfd, name, kDirFlags));
    if (!fd)
        return zv::UniqueDir();
    return zv::UniqueDir::adopt(fd);
}

// Removes entries of the links tree by their link paths, resolving the
// directories on the way below the links root without following a link.
// The parent of the last removal stays open for the next one.
class LinkRemover {
public:
    explicit LinkRemover(const char *links) : root_len_(std::strlen(links))
    {
        root_.reset(::open(links, O_PATH | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    }

    // Removes whatever non-directory stands at `link` (a path formed from
    // the links root); failures are ignored.
    void remove(zv::Path &link)
    {
        if (!root_ || link.size() <= root_len_ + 1)
            return;
        char *rel = link.data() + root_len_ + 1;
        char *slash = std::strrchr(rel, '/');
        int dirfd = root_.get();
        const char *name = rel;
        if (slash) {
            *slash = '\0';
            dirfd = parent(rel);
            *slash = '/';
            name = slash + 1;
        }
        if (dirfd >= 0)
            (void)::unlinkat(dirfd, name, 0);
    }

private:
    int parent(const char *rel)
    {
        if (parent_ && parent_rel_.size() == std::strlen(rel) &&
            std::strcmp(parent_rel_.c_str(), rel) == 0)
            return parent_.get();
        parent_.reset(zv::open_beneath(root_.get(), rel, O_PATH | O_DIRECTORY, 0,
                                       zv::BeneathMode::Components));
        parent_rel_.copy(rel);
        return parent_.get();
    }

    std::size_t root_len_;
    zv::UniqueFd root_;
    zv::Path parent_rel_;
    zv::UniqueFd parent_;
};

// Removes the links of the regular files below the version directory
// `version_name` of `pkg_fd`, whose path is `version_path`. Error policy:
// nothing fails; what cannot be opened or removed is passed over. Past
// 4096 pending directories a further one is not visited.
void remove_version_links(const zv_context *ctx, int pkg_fd, const char *version_name,
                          const zv::Path &version_path)
{
    zv::UniqueFd version_fd(::openat(pkg_fd, version_name, kDirFlags));
    if (!version_fd)
        return;
    const std::size_t version_len = version_path.size();
    LinkRemover links(ctx->links);
    PendingStack pending;
    zv::Path entry_path;
    zv::Path link;

    OwnedPath current(::strdup(version_path.c_str()));
    while (current) {
        // Below the version directory, relative to its descriptor.
        const char *rel = current.get() + version_len;
        zv::UniqueFd fd(*rel ? zv::open_beneath(version_fd.get(), rel, O_RDONLY | O_DIRECTORY,
                                                0, zv::BeneathMode::Components)
                             : ::openat(version_fd.get(), ".", kDirFlags));
        if (zv::UniqueDir dir = zv::UniqueDir::adopt(fd)) {
            int dfd = dir.fd();
            entry_path.copy(current.get());
            const std::size_t base_len = entry_path.size();
            zv::for_each_entry(dir.get(), zv::Hidden::Skip, [&](const dirent &entry) {
                mode_t type = zv::entry_type_nofollow(dfd, entry);
                entry_path.pop(base_len);
                (void)entry_path.push(entry.d_name);
                if (type == S_IFDIR) {
                    if (!pending.full())
                        if (OwnedPath copy{::strdup(entry_path.c_str())})
                            pending.push(std::move(copy));
                } else if (type == S_IFREG || type == S_IFLNK) {
                    // The link farm publishes both.
                    zv::link_path_of(ctx->links, entry_path.c_str(), version_len, link);
                    links.remove(link);
                }
                return true;
            });
        }
        current = pending.empty() ? OwnedPath() : pending.pop();
    }
}

} // namespace

namespace {

int remove_pkg(const zv_context *ctx, const char *name, const char *repo)
{
    if (!ctx || !zv::single_component(name) || !zv::single_component(repo))
        return zv::kRemoveNotInstalled;
    zv::txn::LiveChange change(ctx);
    zv::Path pkg_path;
    pkg_path.format("%s/%s/%s", ctx->store, repo, name);

    // Not even the store is reached through a link: a stage's store stands
    // in a directory that belongs to the istore's user.
    zv::UniqueFd store_fd(::open(ctx->store, kDirFlags));
    if (!store_fd)
        return zv::kRemoveNotInstalled;
    zv::UniqueFd repo_fd(::openat(store_fd.get(), repo, kDirFlags));
    if (!repo_fd)
        return zv::kRemoveNotInstalled;

    // The version whose links go: the first visible entry listed. Every
    // version's name is kept for its record.
    zv::Path version_path;
    zv::PathBuffer<256> version_name;
    std::vector<std::string> versions;
    {
        zv::UniqueDir pkg = open_dir_at(repo_fd.get(), name);
        if (!pkg)
            return zv::kRemoveNotInstalled;
        zv::for_each_entry(pkg.get(), zv::Hidden::Skip, [&](const dirent &entry) {
            versions.emplace_back(entry.d_name);
            return true;
        });
        if (versions.empty())
            return zv::kRemoveNotInstalled;
        version_name.copy(versions.front().c_str());
        version_path.format("%s/%s", pkg_path.c_str(), version_name.c_str());
        // Noted before anything changes. A record that cannot take the
        // note is dropped, and the commit then keeps no spare.
        (void)zv::txn::note_touched(ctx, repo, name);
        if (ctx->staged == 0)
            remove_version_links(ctx, pkg.fd(), version_name.c_str(), version_path);
    }

    // Every version goes: the package directory is removed as a whole
    // tree, and the versions' records beside it with it; one that cannot
    // be removed keeps the index as it is.
    if (remove_tree_at(repo_fd.get(), name) != 0)
        return zv::kRemoveDirFailed;
    zv::record::remove_records(repo_fd.get(), versions);
    if (zv::txn::index_rebuild_deferred(ctx) &&
        zv::txn::note_index_deferred(ctx) == zv::txn::kNoted)
        return zv::kRemoveOk;
    return rebuild_index(ctx) != 0 ? zv::kRemoveIndexFailed : zv::kRemoveOk;
}

} // namespace

extern "C" ZV_API int zv_remove_pkg(const zv_context *ctx, const char *name, const char *repo)
{
    return zv::at_c_boundary(zv::kRemoveDirFailed, [&] { return remove_pkg(ctx, name, repo); });
}
