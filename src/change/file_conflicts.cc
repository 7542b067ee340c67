// The file-conflict rule: a links-tree path belongs to one package of an
// istore. Merging or updating a package that would publish a path that
// another merged package (or another package of the same change)
// publishes, or that one of them holds as a directory where the other
// publishes a link, is refused. There is no override: every commit links
// the whole store again, so a path taken by force would not stay taken.
// An update may take the paths of the version it replaces, and a package
// removed or replaced by the same change gives up its paths.
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <type_traits>
#include <utility>

#include "base/dir_chain.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "change/plan.h"
#include "change/problem_texts.h"
#include "change/store_walk.h"
#include "transaction/spare.h"

namespace zv::change {
namespace {

struct Other {
    std::string package;   // "repo/name"
    bool merged;           // merged in the istore, or on the same command line
    const PathShape *shape;
};

// The refusals for one package and one other, from their clashes: one
// for the paths both publish, one for a link where the other has a
// directory.
void report(const PlanInput &in, const PlannedChange &change, const Other &other,
            Problems &problems)
{
    std::vector<PathClash> clashes = path_clashes(*change.shape, *other.shape);
    std::vector<std::string> shared;
    std::vector<const PathClash *> kinds;
    for (const PathClash &clash : clashes) {
        if (clash.mine != 'd' && clash.theirs != 'd')
            shared.push_back(clash.path);
        else
            kinds.push_back(&clash);
    }
    if (!shared.empty())
        problems.add(texts::shared_paths(change, other.package, other.merged, in.where, shared));
    if (!kinds.empty()) {
        std::vector<std::string> more;
        for (size_t i = 1; i < kinds.size(); ++i)
            more.push_back(kinds[i]->path);
        problems.add(
            texts::link_over_directory(change, other.package, other.merged, *kinds.front(), more));
    }
}

// The package ("repo/name") whose store a link target of the live links
// tree points into, or empty.
std::string owner_of_target(const std::string &store, const std::string &target)
{
    if (target.size() <= store.size() + 1 || target.compare(0, store.size(), store) != 0 ||
        target[store.size()] != '/')
        return {};
    std::size_t repo_end = target.find('/', store.size() + 1);
    if (repo_end == std::string::npos)
        return {};
    std::size_t name_end = target.find('/', repo_end + 1);
    if (name_end == std::string::npos || name_end == repo_end + 1)
        return {};
    return target.substr(store.size() + 1, name_end - store.size() - 1);
}

// The merged packages that can clash with the changes, found by looking
// up each path a change publishes in the links tree, which its stage
// holds as the last relink left it: a link there names the package it
// belongs to. Costs the paths of the change, not the size of the istore.
// Nothing when the links tree cannot tell (it is not vouched for, or a
// change would publish a link where it has a directory, whose owners are
// all the packages below it): the caller then walks the whole store.
std::optional<std::set<std::string>> owners_from_links(const PlanInput &in)
{
    if (in.istore.staged != 1 || !txn::stage_links_vouched(&in.istore))
        return std::nullopt;
    UniqueFd links(::open(in.istore.links, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    if (!links)
        return std::nullopt;
    zv_context live;
    zv_init_live_context(&live, in.scope, in.istore.uid);
    const std::string store = live.store;
    DirChain chain(links.get());
    std::set<std::string> owners;
    for (const PlannedChange &change : in.changes) {
        if (!change.shape)
            continue;
        // A directory of the shape that the links tree lacks: nothing
        // below it is there either, and a new package's paths below it
        // (all of them, often) cost no lookup each. The shape is in path
        // order, so a directory comes before what it holds.
        std::string missing;
        for (const auto &[path, kind] : change.shape->entries) {
            if (!in.budget.take_entry())
                return std::nullopt;
            if (!missing.empty() && path.size() > missing.size() && path[missing.size()] == '/' &&
                path.compare(0, missing.size(), missing) == 0)
                continue;
            const std::size_t slash = path.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            int dir = chain.dir(parent);
            // A parent that is missing or not a directory: the clash, if
            // any, is at that parent, which the change holds as a
            // directory and is looked up on its own.
            if (dir < 0)
                continue;
            struct stat st;
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    if (kind == 'd')
                        missing = path;
                    continue;
                }
                return std::nullopt;
            }
            if (S_ISDIR(st.st_mode)) {
                if (kind == 'd')
                    continue; // directories are shared
                return std::nullopt;
            }
            if (!S_ISLNK(st.st_mode))
                return std::nullopt;
            char target[kPathMax];
            ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target - 1);
            if (n < 0)
                return std::nullopt;
            std::string owner = owner_of_target(store, std::string(target, static_cast<std::size_t>(n)));
            if (owner.empty())
                return std::nullopt;
            owners.insert(std::move(owner));
        }
    }
    return owners;
}

// Calls fn(package, shape) for the version directories of the packages
// `owners` of the store of `ctx`, as for_each_version_shape would.
template <class Fn>
void for_each_owner_shape(const zv_context &ctx, ReadBudget &budget,
                          const std::set<std::string> &owners, Fn &&fn)
{
    UniqueFd store(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    if (!store)
        return;
    for (const std::string &package : owners) {
        const std::size_t slash = package.find('/');
        const std::string repo = package.substr(0, slash), name = package.substr(slash + 1);
        UniqueFd repo_fd(::openat(store.get(), repo.c_str(), kStoreWalkFlags));
        UniqueFd pkg_fd(repo_fd ? ::openat(repo_fd.get(), name.c_str(), kStoreWalkFlags) : -1);
        if (!pkg_fd)
            continue;
        visit_package_shapes(
            ctx, budget, repo.c_str(), name.c_str(), pkg_fd,
            [](void *data, const char *r, const char *n, const PathShape &shape) {
                (*static_cast<std::remove_reference_t<Fn> *>(data))(std::string(r) + "/" + n, shape);
            },
            &fn);
    }
}

} // namespace

void check_file_conflicts(const PlanInput &in, Problems &problems)
{
    bool any_shape = false;
    for (const PlannedChange &change : in.changes)
        any_shape = any_shape || change.shape;
    if (!any_shape)
        return;

    // The packages that stay and clash with a change, with what they
    // publish now. The others have nothing to report, and the shapes of a
    // whole istore together would take memory in proportion to it.
    std::vector<std::pair<std::string, PathShape>> staying;
    auto keep_if_clashing = [&](std::string package, const PathShape &shape) {
        bool clashes = false;
        for (const PlannedChange &change : in.changes) {
            if (change.package() == package)
                return; // replaced or removed (a merge of a merged package is refused)
            clashes = clashes || (change.shape && !path_clashes(*change.shape, shape).empty());
        }
        if (clashes)
            staying.emplace_back(std::move(package), shape);
    };
    if (std::optional<std::set<std::string>> owners = owners_from_links(in))
        for_each_owner_shape(in.istore, in.budget, *owners, keep_if_clashing);
    else
        for_each_version_shape(in.istore, in.budget, [&](const char *repo, const char *name,
                                                         const PathShape &shape) {
            keep_if_clashing(std::string(repo) + "/" + name, shape);
        });

    for (size_t i = 0; i < in.changes.size(); ++i) {
        const PlannedChange &change = in.changes[i];
        if (!change.shape)
            continue;
        for (const auto &[package, shape] : staying)
            report(in, change, Other{package, true, &shape}, problems);
        for (size_t j = 0; j < i; ++j)
            if (in.changes[j].shape)
                report(in, change, Other{in.changes[j].package(), false, in.changes[j].shape},
                       problems);
    }
}

} // namespace zv::change
