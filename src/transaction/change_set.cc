/*
 * Works out what a transaction changed and uses that to bring the stage's index up to date.
 * read_change loads the record, diffs the two stores, then expands each differing path into
 * version directories: removed ones from the live store, added ones from the staged store.
 * bring_index_up_to_date takes that result but looks at `recorded`, not `known`, so a failed store
 * comparison does not stop it.
 */
#include "transaction/change_set.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/beneath.h"
#include "base/dir_walk.h"
#include "base/unique_fd.h"
#include "istoreutils/index_writer.h"
#include "transaction/tree_sync.h"

namespace zv::txn {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

// The subdirectories of the open directory `dir` that the store walks
// take: not hidden, not links.
std::vector<std::string> subdirs(int dir)
{
    std::vector<std::string> out;
    DirStream listing(UniqueFd(::openat(dir, ".", kDirFlags)));
    if (!listing)
        return out;
    for_each_entry(listing, Hidden::Skip, [&](const dirent &entry) {
        if (entry_type_nofollow(listing.fd(), entry) == S_IFDIR)
            out.emplace_back(entry.d_name);
        return true;
    });
    return out;
}

// Calls fn(version) for every version directory that the relink's walk
// of the store `store` meets at or below its path `rel` ("REPO",
// "REPO/NAME" or "REPO/NAME/VERSION").
template <class Fn>
void versions_below(int store, const std::string &rel, Fn &&fn)
{
    int depth = 1;
    for (std::size_t i = 0; i < rel.size(); ++i) {
        if ((i == 0 || rel[i - 1] == '/') && rel[i] == '.')
            return; // a hidden name, which no walk takes
        // Each slash adds a level: "REPO/NAME" gives 2, "REPO/NAME/VERSION" gives 3.
        depth += rel[i] == '/';
    }
    // A path that only one store has fails to open in the other, which then reports no versions
    // for it.
    UniqueFd top(open_beneath(store, rel.c_str(), O_RDONLY | O_DIRECTORY, 0,
                              BeneathMode::Components));
    if (!top)
        return;
    // The path is itself a version; opening it only showed that the directory exists.
    if (depth == 3) {
        fn(rel);
        return;
    }
    for (const std::string &below : subdirs(top.get())) {
        if (depth == 2) {
            fn(rel + "/" + below);
            continue;
        }
        UniqueFd pkg(::openat(top.get(), below.c_str(), kDirFlags));
        if (pkg)
            for (const std::string &version : subdirs(pkg.get()))
                fn(rel + "/" + below + "/" + version);
    }
}

} // namespace

void read_change(const zv_context *stage, const TxnPaths &paths, ChangeSet &change)
{
    change = ChangeSet{};
    change.recorded = read_record(paths.record.c_str(), change.start, change.ops);
    if (!change.recorded)
        return;
    UniqueFd staged(::open(stage->store, kDirFlags));
    UniqueFd live(::open(paths.live[kStore].c_str(), kDirFlags));
    if (!staged || !live ||
        !diff_stores(live.get(), staged.get(), change.ops.touched, change.ops.rescanned,
                     change.store_paths))
        return;
    for (const std::string &rel : change.store_paths) {
        // A version directory found in both stores under a differing path is listed twice, as
        // removed here and as added below.
        versions_below(live.get(), rel, [&](const std::string &v) {
            change.versions.push_back(VersionChange{v, false});
        });
        versions_below(staged.get(), rel, [&](const std::string &v) {
            change.versions.push_back(VersionChange{v, true});
        });
    }
    // Set last, so that every early return leaves it false, even with store_paths partly filled.
    change.known = true;
}

bool bring_index_up_to_date(const zv_context *stage, const ChangeSet &change,
                            std::string &digest)
{
    digest.clear();
    const StageStart &start = change.start;
    if (change.recorded && !change.ops.index_deferred) {
        // Untouched since the start, the index is the one the journal
        // knew.
        if (start.origin == Origin::Spare && !change.ops.rescanned)
            digest = start.index_digest;
        return true;
    }
    if (change.recorded && start.origin == Origin::Spare && !change.ops.rescanned) {
        // A negative result fails at once, while a positive one falls through to the full rebuild,
        // with the digest cleared either way.
        int rc = rebuild_index_from(stage, start.index_digest, change.ops.touched, digest);
        if (rc == 0)
            return true;
        digest.clear();
        if (rc < 0)
            return false;
    }
    return rebuild_index(stage) == 0;
}

} // namespace zv::txn
