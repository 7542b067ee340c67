// Repository lookup: which repositories of a store hold a package.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/c_boundary.h"
#include "domain/store_names.h"
#include "base/dir_walk.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace {

// The store walk of both lookups. Calls fn(repository name) for each
// repository, in listing order, that holds a directory `name`; fn returns
// false to stop. No symbolic link is followed on either level: a user
// owns their store and may plant one.
template <class Fn>
void for_each_holding_repo(const zv_context *ctx, const char *name, Fn &&fn)
{
    if (!zv::single_component(name))
        return;
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;
    zv::UniqueFd store_fd(::open(ctx->store, kDirFlags));
    zv::UniqueDir dir = zv::UniqueDir::adopt(store_fd);
    if (!dir)
        return;
    zv::for_each_entry(dir.get(), zv::Hidden::Skip, [&](const dirent &entry) {
        zv::UniqueFd repo(::openat(dir.fd(), entry.d_name, kDirFlags));
        struct stat st;
        if (!repo || ::fstatat(repo.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
            return true;
        return fn(entry.d_name);
    });
}

} // namespace

namespace {

char *find_pkg_repo(const zv_context *ctx, const char *name)
{
    char *found = nullptr;
    for_each_holding_repo(ctx, name, [&](const char *repo) {
        found = ::strdup(repo);
        return false;
    });
    return found;
}

} // namespace

extern "C" ZV_API char *zv_find_pkg_repo(const zv_context *ctx, const char *name)
{
    return zv::at_c_boundary(static_cast<char *>(nullptr), [&] { return find_pkg_repo(ctx, name); });
}

// The list grows by one element per match; when memory runs out the walk
// stops and the list found so far is returned, its count true to it.
namespace {

zv_repo_list find_pkg_repos(const zv_context *ctx, const char *name)
{
    zv_repo_list list{nullptr, 0};
    for_each_holding_repo(ctx, name, [&](const char *repo) {
        void *grown = std::realloc(list.repos, (list.count + 1) * sizeof *list.repos);
        if (!grown)
            return false;
        list.repos = static_cast<char **>(grown);
        char *copy = ::strdup(repo);
        if (!copy)
            return false;
        list.repos[list.count++] = copy;
        return true;
    });
    return list;
}

} // namespace

extern "C" ZV_API zv_repo_list zv_find_pkg_repos(const zv_context *ctx, const char *name)
{
    return zv::at_c_boundary(zv_repo_list{nullptr, 0}, [&] { return find_pkg_repos(ctx, name); });
}

extern "C" ZV_API void zv_free_repo_list(zv_repo_list *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->count; ++i)
        std::free(list->repos[i]);
    std::free(list->repos);
    list->repos = nullptr;
    list->count = 0;
}
