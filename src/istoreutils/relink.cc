// zv_relink_store: rebuild the whole links tree of a context from its
// store.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/c_boundary.h"
#include "istoreutils/link_farm.h"
#include "istoreutils/link_plan.h"
#include "transaction/spare.h"
#include "base/dir_walk.h"
#include "domain/layout.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace {

// The store walk follows no symbolic link at any level: a user owns their
// store and may plant one (store/1000/r -> /home), and root must not
// publish what it points at in the user's links tree.
bool is_dir_nofollow(int dirfd, const dirent &entry)
{
    return zv::entry_type_nofollow(dirfd, entry) == S_IFDIR;
}

zv::DirStream open_dir_at(int dirfd, const char *name)
{
    return zv::DirStream(zv::UniqueFd(
        ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags)));
}

// Calls fn(name) for every directory of `dir` in listing order, hidden
// names skipped; fn returns false to stop. Returns false when stopped.
template <class Fn>
bool for_each_subdir(zv::DirStream &dir, Fn &&fn)
{
    bool stopped = false;
    int dfd = dir.fd();
    zv::for_each_entry(dir, zv::Hidden::Skip, [&](const dirent &entry) {
        if (!is_dir_nofollow(dfd, entry))
            return true;
        stopped = !fn(entry.d_name);
        return !stopped;
    });
    return !stopped;
}

// Error policy: stop at the first version that cannot be linked; a
// repository or package directory that cannot be opened is passed over.
// Every version of `store` (ctx->store, or a tree that will stand there)
// is linked into `links`, its targets formed from ctx->store.
// Each version's paths are ended in `plan`; what is made is told to
// `changes`.
int walk_store(const zv_context *ctx, zv::DirStream &store, int links, LinkWay way,
               zv::LinkPlan *plan, DirectoriesFirst *first, zv::LinkChanges *changes)
{
    zv::Path path;
    path.copy(ctx->store);
    bool linked = for_each_subdir(store, [&](const char *repo_name) {
        std::size_t store_len = path.push(repo_name);
        if (zv::DirStream repo = open_dir_at(store.fd(), repo_name)) {
            bool ok = for_each_subdir(repo, [&](const char *pkg_name) {
                std::size_t repo_len = path.push(pkg_name);
                bool pkg_ok = true;
                if (zv::DirStream pkg = open_dir_at(repo.fd(), pkg_name)) {
                    pkg_ok = for_each_subdir(pkg, [&](const char *version_name) {
                        std::size_t pkg_len = path.push(version_name);
                        // Linked from the directory this walk reached, not
                        // by its path again: the user may have swapped a
                        // directory on it for a link since.
                        zv::UniqueFd version(::openat(pkg.fd(), version_name,
                                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                          zv::kOpenBaseFlags));
                        int rc = version ? link_pkg_way(ctx, links, path.c_str(), way, plan,
                                                        version.get(), first, changes)
                                         : 0;
                        if (version && plan)
                            plan->end_version();
                        path.pop(pkg_len);
                        return rc == 0;
                    });
                }
                path.pop(repo_len);
                return pkg_ok;
            });
            if (!ok)
                return false;
        }
        path.pop(store_len);
        return true;
    });
    return linked ? 0 : -1;
}

} // namespace

int relink_store_way(const zv_context *ctx, LinkWay way, zv::LinkPlan *plan,
                     zv::LinkChanges *changes)
{
    zv::UniqueFd links;
    if (way != LinkWay::Plan) {
        // A links tree that cannot be removed whole fails here. A missing
        // links tree is fine.
        if (way == LinkWay::Replace && zv_rmdir_recursive(ctx->links) != 0 && errno != ENOENT)
            return -1;
        if (make_path(ctx->links, zv::layout::tree_mode(ctx->scope)) != 0)
            return -1;
        // The tree is used only through this descriptor: whatever stands
        // at the links path now, a symbolic link is not linked into. A
        // live tree is given the owner and mode of a live tree; a stage's
        // keeps this process's until its commit settles it.
        links.reset(::open(ctx->links, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
        if (!links ||
            (ctx->staged == 0 && zv::layout::settle_tree(links.get(), ctx->scope, ctx->uid) != 0))
            return -1;
    }

    zv::DirStream store = open_dir_at(AT_FDCWD, ctx->store);
    if (!store)
        return errno == ENOENT ? 0 : -1;
    return walk_store(ctx, store, links.get(), way, plan, nullptr, changes);
}

int link_store_at(const zv_context *ctx, int store_fd, int links_fd, LinkWay way,
                  zv::LinkPlan *plan, DirectoriesFirst *first)
{
    zv::DirStream store = open_dir_at(store_fd, ".");
    if (!store)
        return -1;
    return walk_store(ctx, store, links_fd, way, plan, first, nullptr);
}

namespace {

int relink_store(const zv_context *ctx)
{
    if (!ctx)
        return -1;
    // A live links tree made anew is no longer what the spare's journal
    // vouches for; a stage's is no longer the mirror its commit could
    // relink in part.
    zv::txn::LiveChange change(ctx);
    if (ctx->staged == 1)
        (void)zv::txn::note_relinked(ctx);
    return relink_store_way(ctx, LinkWay::Replace, nullptr, nullptr);
}

} // namespace

extern "C" ZV_API int zv_relink_store(const zv_context *ctx)
{
    return zv::at_c_boundary(-1, [&] { return relink_store(ctx); });
}
