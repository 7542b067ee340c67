#include "transaction/commit_flush.h"

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>

#include "base/dir_chain.h"
#include "base/unique_fd.h"
#include "domain/history.h"
#include "transaction/generation.h"
#include "transaction/recovery.h"
#include "transaction/stage_record.h"

namespace zv::txn {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

UniqueFd open_dir(const char *path)
{
    return UniqueFd(::open(path, kDirFlags));
}

// The files at the top of the index tree `stage` that the index tree
// `live` does not hold (the index files the transaction wrote), and the
// directory itself.
void index_top(FlushSet &set, int stage, int live)
{
    set.dir(stage);
    TopListing in_stage, in_live;
    if (!list_top_at(stage, in_stage) || (live >= 0 && !list_top_at(live, in_live))) {
        set.tree_at(stage, "."); // cannot tell: the whole flat tree
        return;
    }
    std::set<std::uint64_t> known;
    for (const TopEntry &e : in_live)
        known.insert(e.ino);
    for (const TopEntry &e : in_stage)
        if (e.type == 'f' && !known.count(e.ino))
            set.tree_at(stage, e.name.c_str());
}

void store_paths(FlushSet &set, int store, const std::vector<std::string> &rels)
{
    for (const std::string &rel : rels)
        set.path_below(store, rel);
}

// The directories of the links tree `links` whose entries the changes
// made or removed.
void link_dirs(FlushSet &set, int links, const std::vector<LinkChange> &changes)
{
    std::set<std::string> parents;
    for (const LinkChange &change : changes) {
        std::size_t slash = change.rel.rfind('/');
        parents.insert(slash == std::string::npos ? std::string() : change.rel.substr(0, slash));
    }
    // In tree order, each reached from the last one's chain.
    DirChain chain(links);
    for (const std::string &parent : parents) {
        int at = chain.dir(parent);
        // A directory removed later in the same relink is gone with it.
        if (at >= 0)
            set.dir_at(at, ".");
    }
}

} // namespace

bool change_flush_applies(bool noted, const ChangeSet &change)
{
    return noted && change.known && change.start.origin == Origin::Spare && !change.ops.relinked;
}

bool flush_stage_change(const zv_context *stage, const TxnPaths &paths, const ChangeSet &change,
                        bool generation, FlushWay way)
{
    if (way == FlushWay::Volatile)
        return true;
    UniqueFd old_dir = open_dir(paths.old.c_str());
    UniqueFd store = open_dir(stage->store);
    UniqueFd index = open_dir(stage->index);
    UniqueFd links = open_dir(stage->links);
    UniqueFd live_index = open_dir(paths.live[kIndex].c_str());
    if (!old_dir || !store || !index || !links)
        return false;
    FlushSet set(way);
    if (way == FlushWay::OrderedJournal &&
        FlushSet::count_files(store.get(), change.store_paths, kWholeFsAbove) > kWholeFsAbove)
        set.whole_fs(old_dir.get());
    store_paths(set, store.get(), change.store_paths);
    index_top(set, index.get(), live_index.get());
    // Given their owner and mode, and moved from the spare directory into
    // the stage ("..").
    set.dir(store.get());
    set.dir(links.get());
    UniqueFd stage_dir = open_dir(paths.stage.c_str());
    UniqueFd spare = open_dir(paths.spare.c_str());
    if (!stage_dir || !spare)
        return false;
    set.dir(stage_dir.get());
    set.dir(spare.get());
    if (generation && way == FlushWay::OrderedJournal) {
        // Its kept store tree is entries only.
        UniqueFd pending = open_dir(paths.generation_pending.c_str());
        if (!pending)
            return false;
        set.tree_at(pending.get(), kGenerationRecord);
    } else if (generation) {
        set.tree_at(spare.get(), "generation.pending");
    }
    set.tree_at(old_dir.get(), kCommitMarker);
    set.dir(old_dir.get());
    set.dir_at(old_dir.get(), "..");
    return set.finish();
}

bool flush_spare_update(const TxnPaths &paths, const ChangeSet &change, const LinkChanges &links,
                        FlushWay way)
{
    if (way == FlushWay::Volatile)
        return true;
    UniqueFd live_index = open_dir(paths.live[kIndex].c_str());
    if (!live_index)
        return false;
    FlushSet set(way);
    // Written into the live index after the swap, and hard-linked into
    // the spare's.
    set.tree_at(live_index.get(), history::kFileName);
    // All else that changed is entries: hard links of store and index
    // files whose data the flush before the swap waited for, links and
    // directories. The journal carries them in order.
    if (way == FlushWay::OrderedJournal)
        return set.finish();
    UniqueFd spare_store = open_dir(paths.spare_trees[kStore].c_str());
    UniqueFd spare_index = open_dir(paths.spare_trees[kIndex].c_str());
    UniqueFd spare_links = open_dir(paths.spare_trees[kLinks].c_str());
    UniqueFd live_links = open_dir(paths.live[kLinks].c_str());
    if (!spare_store || !spare_index || !spare_links || !live_links)
        return false;
    store_paths(set, spare_store.get(), change.store_paths);
    set.dir(spare_index.get());
    set.dir(live_index.get());
    if (links.overflowed()) {
        set.tree_at(spare_links.get(), ".");
        set.tree_at(live_links.get(), ".");
    } else {
        link_dirs(set, spare_links.get(), links.list());
        link_dirs(set, live_links.get(), links.list());
    }
    return set.finish();
}

bool flush_undone_stage(const zv_context *stage, const TxnPaths &paths, const ChangeSet &change,
                        bool index_changed, FlushWay way)
{
    // Undoing writes no data: it removes entries and hard-links files of
    // the live trees, made durable by their own commits.
    if (way != FlushWay::EachMember)
        return true;
    UniqueFd store = open_dir(stage->store);
    UniqueFd index = open_dir(stage->index);
    UniqueFd stage_dir = open_dir(paths.stage.c_str());
    if (!store || !index || !stage_dir)
        return false;
    FlushSet set(way);
    store_paths(set, store.get(), change.store_paths);
    if (index_changed)
        set.dir(index.get());
    return set.empty() || set.finish();
}

} // namespace zv::txn
