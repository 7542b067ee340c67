// relink_versions: the relink after a commit that touches only the
// versions the commit added and removed. It starts from a links tree that
// a relink of the store before the change would leave (the commit knows
// when it has one) and ends with the tree a relink of the store after it
// leaves, as long as no path is published twice: then a removed version's
// links are exactly its own, and an added version's paths are free. A
// directory goes with the last link below it unless some version maps it
// as a directory of its own with nothing of that version below it (the
// bare directories of LinkFacts): those the count keeps.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "base/beneath.h"
#include "base/dir_chain.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "istoreutils/link_changes.h"
#include "istoreutils/link_farm.h"
#include "istoreutils/link_plan.h"
#include "zarvane.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

using Key = zv::LinkPlan::Key;

std::pair<std::string, std::string> split(const std::string &rel)
{
    std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// One version's part of the links tree, as a Plan linking finds it.
struct VersionPaths {
    std::string path; // ctx->store + "/" + rel: the links' target prefix
    std::vector<std::string> links;
    std::vector<std::string> dirs;
    std::map<Key, std::uint32_t> bare;
};

bool plan_version(const zv_context *ctx, int store_fd, const std::string &rel, VersionPaths &out)
{
    out.path = std::string(ctx->store) + "/" + rel;
    zv::UniqueFd version(zv::open_beneath(store_fd, rel.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                          zv::BeneathMode::Components));
    if (!version)
        return false;
    zv::LinkPlan plan(true);
    if (link_pkg_way(ctx, -1, out.path.c_str(), LinkWay::Plan, &plan, version.get()) != 0)
        return false;
    plan.end_version();
    out.links = plan.link_paths();
    out.dirs = plan.dir_paths();
    out.bare = plan.bare_counts();
    return true;
}

// Whether the link at `name` of `dir` points into the version directory
// `prefix`.
bool links_into(int dir, const char *name, const std::string &prefix)
{
    char text[zv::kPathMax];
    ssize_t n = ::readlinkat(dir, name, text, sizeof text);
    return n > static_cast<ssize_t>(prefix.size()) &&
           std::memcmp(text, prefix.data(), prefix.size()) == 0 && text[prefix.size()] == '/';
}

} // namespace

int relink_versions(const zv_context *ctx, int old_store_fd,
                    const std::vector<VersionChange> &versions, zv::LinkFacts &facts,
                    zv::LinkChanges &changes, const std::function<void()> &old_store_read)
{
    if (!ctx || !facts.exclusive)
        return 1;
    zv::UniqueFd links(::open(ctx->links, kDirFlags));
    zv::UniqueFd store(::open(ctx->store, kDirFlags));
    if (!links || !store || old_store_fd < 0)
        return -1;

    std::map<Key, std::uint32_t> bare;
    for (const zv::BareDir &dir : facts.bare)
        bare[Key{dir.a, dir.b}] = dir.count;

    // The removed versions are read before anything goes: their links,
    // and the directories only they kept.
    std::vector<VersionPaths> removed;
    for (const VersionChange &change : versions) {
        if (change.added)
            continue;
        VersionPaths paths;
        if (!plan_version(ctx, old_store_fd, change.rel, paths))
            return 1;
        for (const auto &[key, count] : paths.bare) {
            std::uint32_t &have = bare[key];
            if (have < count)
                return 1; // the facts do not know this version
            have -= count;
        }
        removed.push_back(std::move(paths));
    }
    if (old_store_read)
        old_store_read();

    zv::DirChain below(links.get());
    // The removed versions' links, then the directories only they filled,
    // deepest first.
    std::set<std::string> emptied;
    for (const VersionPaths &v : removed) {
        for (const std::string &rel : v.links) {
            auto [parent, name] = split(rel);
            int dir = below.dir(parent);
            if (dir < 0 || !links_into(dir, name.c_str(), v.path))
                return 1; // not the version's own link: the facts are wrong
            if (::unlinkat(dir, name.c_str(), 0) != 0)
                return -1;
            changes.removed(rel);
            for (std::size_t i = 0; i < rel.size(); ++i)
                if (rel[i] == '/')
                    emptied.insert(rel.substr(0, i));
        }
        emptied.insert(v.dirs.begin(), v.dirs.end());
    }
    // In reverse byte order every directory comes before those above it,
    // and a subtree's directories stay together.
    for (auto at = emptied.rbegin(); at != emptied.rend(); ++at) {
        const std::string &rel = *at;
        auto it = bare.find(zv::LinkPlan::key_of(rel.data(), rel.size()));
        if (it != bare.end() && it->second > 0)
            continue;
        auto [parent, name] = split(rel);
        int dir = below.dir(parent);
        if (dir < 0)
            continue; // gone with its parent
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) {
            changes.removed(rel);
        } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT && errno != ENOTDIR) {
            return -1;
        }
    }

    // The added versions' paths must be free: a link or file there is
    // another version's, a non-directory where one needs a directory
    // stands in its way. The linking itself finds them, as it learns the
    // bare directories each version maps.
    for (const VersionChange &change : versions) {
        if (!change.added)
            continue;
        zv::UniqueFd version(zv::open_beneath(store.get(), change.rel.c_str(),
                                              O_RDONLY | O_DIRECTORY, 0,
                                              zv::BeneathMode::Components));
        std::string path = std::string(ctx->store) + "/" + change.rel;
        if (!version)
            return 1; // what a whole relink makes of it
        zv::LinkPlan plan;
        int rc = link_pkg_way(ctx, links.get(), path.c_str(), LinkWay::Fresh, &plan,
                              version.get(), nullptr, &changes);
        if (rc != 0)
            return rc;
        plan.end_version();
        for (const auto &[key, count] : plan.bare_counts())
            bare[key] += count;
    }

    facts.bare.clear();
    for (const auto &[key, count] : bare)
        if (count > 0)
            facts.bare.push_back(zv::BareDir{key.a, key.b, count});
    return 0;
}
