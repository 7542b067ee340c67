// zv_commit_transaction: put the stage trees in the place of the live
// ones, and keep the trees they replace as the spare for the next start.
//
// Crash safety: the stage is flushed to disk before anything moves (only
// what the transaction wrote, when it can name that: see commit_flush.h;
// else the whole file system; nothing on a file system that keeps
// nothing over a power loss), and a marker in the old directory stands
// for the whole swap, from before the first rename until all six are
// durable. A process that dies anywhere in
// between leaves the marker, and the next start (or an abort) rolls the
// swap back; one that dies after the marker is gone leaves complete live
// trees, and the next start only relinks and clears the old directory.
//
// The trees the swap replaces become the spare: given to root, checked,
// moved to the spare directory, and brought up to date with the new live
// trees by changing only what the transaction changed. The journal that
// vouches for them is written last; a crash before it leaves a spare that
// nothing vouches for, which the next start does not take.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "base/c_boundary.h"
#include "base/worker_threads.h"
#include "domain/layout.h"
#include "domain/results.h"
#include "istoreutils/index_writer.h"
#include "istoreutils/link_changes.h"
#include "istoreutils/link_farm.h"
#include "transaction/change_set.h"
#include "transaction/generation.h"
#include "transaction/history_file.h"
#include "transaction/commit.h"
#include "transaction/commit_flush.h"
#include "transaction/journal.h"
#include "transaction/recovery.h"
#include "transaction/spare_steps.h"
#include "transaction/stage_paths.h"
#include "transaction/tree_sync.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace {

using namespace zv::txn;

struct Move {
    const char *from;
    const char *to;
};

// The six renames, in order: each live tree goes under the old directory
// and its stage tree takes its place.
struct Swap {
    Move moves[2 * kTreeCount];

    Swap(const zv_context *ctx, const TxnPaths &paths)
    {
        const char *staged[kTreeCount] = {ctx->index, ctx->store, ctx->links};
        for (int t = 0; t < kTreeCount; ++t) {
            moves[2 * t] = {paths.live[t].c_str(), paths.old_trees[t].c_str()};
            moves[2 * t + 1] = {staged[t], paths.live[t].c_str()};
        }
    }

    // Undoes the first `done` renames in reverse order. Returns whether
    // every undo succeeded; a failing one is passed over, as the rest can
    // still bring their trees back.
    bool undo(int done) const
    {
        bool all = true;
        for (int i = done - 1; i >= 0; --i)
            if (::rename(moves[i].to, moves[i].from) != 0)
                all = false;
        return all;
    }
};

// Where a stage tree stands on disk.
struct TreeId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The stage directory belongs to the istore's user, who may rename or
// replace the trees in it; the start made them as this process. Only such
// a directory, not a link and not one of the user's, may take a live
// tree's place, or the live tree would be whatever the user chose for
// good. The tree that passes is then given the owner and mode of a live
// tree, so that a user's trees stay the uid's after every commit.
bool stage_tree_as_made(const char *path, const zv_context *ctx, TreeId &out)
{
    zv::UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if (zv::layout::settle_tree(fd.get(), ctx->scope, ctx->uid) != 0)
        return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

// Whether the entry at `path` is the tree `id`, not followed if a link.
bool is_tree(const char *path, const TreeId &id)
{
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == id.dev
           && st.st_ino == id.ino;
}

// One flush of the file system holding the root, so that a power loss
// after the swap cannot leave the new live trees with empty or partial
// files.
bool flush_root_fs(const char *root)
{
    zv::UniqueFd fd(::open(root, O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags));
    return fd && ::syncfs(fd.get()) == 0;
}

// Creates the marker in the old directory and, with `durable`, makes it
// durable (else the caller's flush does).
bool place_marker(const char *old_dir, bool durable)
{
    zv::UniqueFd dir(::open(old_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!dir)
        return false;
    zv::UniqueFd marker(::openat(dir.get(), kCommitMarker,
                                 O_WRONLY | O_CREAT | O_NOFOLLOW | zv::kOpenBaseFlags, 0600));
    if (!marker)
        return false;
    if (durable && (::fsync(marker.get()) != 0 || ::fsync(dir.get()) != 0)) {
        (void)::unlinkat(dir.get(), kCommitMarker, 0);
        return false;
    }
    return true;
}

// The stage and the marker durable before the first rename: what the
// transaction wrote when it can name that, else the whole file system.
// Where nothing survives a power loss the marker is only there for a
// process that dies.
bool flush_before_swap(const zv_context *ctx, const TxnPaths &paths, const ChangeSet &change,
                       bool noted, bool generation, FlushWay way)
{
    if (way == FlushWay::Volatile)
        return place_marker(paths.old.c_str(), false);
    if (!change_flush_applies(noted, change))
        return flush_root_fs(ctx->root) && place_marker(paths.old.c_str(), true);
    if (!place_marker(paths.old.c_str(), false))
        return false;
    if (flush_stage_change(ctx, paths, change, generation, way))
        return true;
    zv::Path marker;
    marker.format("%s/%s", paths.old.c_str(), kCommitMarker);
    (void)::unlink(marker.c_str());
    return false;
}

bool take_marker(const char *old_dir, FlushWay way)
{
    zv::UniqueFd dir(::open(old_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!dir || ::unlinkat(dir.get(), kCommitMarker, 0) != 0)
        return false;
    if (way != FlushWay::Volatile)
        (void)::fsync(dir.get());
    return true;
}

// After a failed swap whose renames were all undone the marker has no
// more to guard, and the old directory, empty again, goes with it; when an
// undo failed both stay for the roll back.
int swap_failed(int scope, const TxnPaths &paths, const Swap &swap, int done, FlushWay way)
{
    if (swap.undo(done)) {
        sync_swapped(scope, paths, way);
        if (take_marker(paths.old.c_str(), way))
            (void)::rmdir(paths.old.c_str());
    }
    return zv::kTxnCommitFailed;
}

// A generation prepared by this commit, thrown away unless it is put in
// place.
struct PendingGeneration {
    explicit PendingGeneration(const TxnPaths &p) : paths(p) {}
    ~PendingGeneration()
    {
        if (ready)
            discard_pending_generation(paths);
    }
    PendingGeneration(const PendingGeneration &) = delete;
    PendingGeneration &operator=(const PendingGeneration &) = delete;

    const TxnPaths &paths;
    bool ready = false;
};

// After the swap: the prepared generation takes the last one's place; a
// commit that changed nothing keeps the last one, now for the trees it
// made live; any other leaves none, since no generation would undo it.
// True when a generation is kept.
bool settle_generation(const TxnPaths &paths, PendingGeneration &pending, bool changed,
                       bool last_is_live)
{
    bool kept = false;
    if (pending.ready)
        kept = promote_generation(paths);
    else if (!changed && last_is_live)
        kept = restamp_generation(paths);
    pending.ready = false;
    if (!kept)
        (void)drop_generations_at(paths);
    return kept;
}

zv::UniqueFd open_tree(const zv::Path &path)
{
    return zv::UniqueFd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
}

// Brings the spare's store (at the paths that differ) and index (its top)
// to the state of the new live ones.
bool bring_spare_store_up_to_date(const TxnPaths &paths, const ChangeSet &change)
{
    zv::UniqueFd live_store = open_tree(paths.live[kStore]);
    zv::UniqueFd spare_store = open_tree(paths.spare_trees[kStore]);
    zv::UniqueFd live_index = open_tree(paths.live[kIndex]);
    zv::UniqueFd spare_index = open_tree(paths.spare_trees[kIndex]);
    return live_store && spare_store && live_index && spare_index &&
           sync_paths(live_store.get(), spare_store.get(), change.store_paths) &&
           sync_top(live_index.get(), spare_index.get());
}

// bring_spare_store_up_to_date on a thread of its own, beside the relink:
// the two touch different trees, once the relink no longer reads the
// spare's store (the removed versions in it). The thread starts with
// every signal blocked, so that signals stay with the caller; where none
// can be started, the caller's thread does the work when it asks for the
// result.
class SpareStoreCatchUp {
public:
    SpareStoreCatchUp(const TxnPaths &paths, const ChangeSet &change)
        : paths_(paths), change_(change)
    {
    }
    ~SpareStoreCatchUp() { (void)finish(); }
    SpareStoreCatchUp(const SpareStoreCatchUp &) = delete;
    SpareStoreCatchUp &operator=(const SpareStoreCatchUp &) = delete;

    // Starts the catch-up, once.
    void start()
    {
        if (started_)
            return;
        started_ = true;
        zv::SignalsBlocked blocked;
        try {
            thread_ = std::thread([this] { ok_ = run(); });
        } catch (...) {
            inline_ = true;
        }
    }

    // Whether the catch-up succeeded, started first when it was not.
    bool finish()
    {
        start();
        if (thread_.joinable())
            thread_.join();
        if (inline_) {
            inline_ = false;
            ok_ = run();
        }
        return ok_;
    }

private:
    bool run() noexcept
    {
        try {
            return bring_spare_store_up_to_date(paths_, change_);
        } catch (...) {
            return false;
        }
    }

    const TxnPaths &paths_;
    const ChangeSet &change_;
    std::thread thread_;
    bool started_ = false;
    bool inline_ = false;
    bool ok_ = false;
};

// The spare's links tree following the relink on a thread of its own: each
// change the relink tells is applied to the spare as soon as a batch of
// them is handed over, so that the spare's links cost the relink's idle
// cores rather than the commit's wall time (see LinkChangeFollower). Where
// no thread can be started, nothing follows and the caller applies the
// changes afterwards.
class SpareLinksFollower {
public:
    // Follows `changes` from now on when the two links trees open.
    SpareLinksFollower(const TxnPaths &paths, zv::LinkChanges &changes)
        : live_(open_tree(paths.live[kLinks])), spare_(open_tree(paths.spare_trees[kLinks]))
    {
        if (!live_ || !spare_)
            return;
        zv::SignalsBlocked blocked;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return;
        }
        changes.follow([this](const zv::LinkChange &change) { take(change); });
        changes_ = &changes;
    }
    ~SpareLinksFollower() { (void)finish(); }
    SpareLinksFollower(const SpareLinksFollower &) = delete;
    SpareLinksFollower &operator=(const SpareLinksFollower &) = delete;

    bool started() const { return changes_ != nullptr; }

    // Whether every change told was applied (nothing was when it never
    // started).
    bool finish()
    {
        if (!thread_.joinable())
            return !started();
        changes_->follow({});
        hand_over(true);
        thread_.join();
        return !failed_ && !lost_;
    }

private:
    static constexpr std::size_t kBatch = 256;

    // A change that cannot be kept for the follower (memory ran out) is
    // lost to it: then it has not followed.
    void take(const zv::LinkChange &change) noexcept
    {
        try {
            batch_.push_back(change);
        } catch (...) {
            lost_ = true;
        }
        if (batch_.size() >= kBatch)
            hand_over(false);
    }

    void hand_over(bool last) noexcept
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                for (zv::LinkChange &change : batch_)
                    queue_.push_back(std::move(change));
            } catch (...) {
                lost_ = true;
            }
            closed_ = last;
        }
        batch_.clear();
        wake_.notify_one();
    }

    // Applies the batches as they come until the last; after a failure
    // the rest only goes by.
    void run() noexcept
    {
        std::optional<zv::txn::LinkChangeFollower> follower;
        try {
            follower.emplace(live_.get(), spare_.get(), true);
        } catch (...) {
            failed_ = true;
        }
        std::vector<zv::LinkChange> work;
        for (;;) {
            bool last;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty() || closed_; });
                work.swap(queue_);
                last = closed_;
            }
            try {
                for (const zv::LinkChange &change : work)
                    if (!failed_ && !follower->apply(change))
                        failed_ = true;
            } catch (...) {
                failed_ = true;
            }
            work.clear();
            if (last)
                return;
        }
    }

    zv::UniqueFd live_, spare_;
    zv::LinkChanges *changes_ = nullptr;
    std::vector<zv::LinkChange> batch_; // the relink's side
    bool lost_ = false;                 // the relink's side too
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<zv::LinkChange> queue_;
    bool closed_ = false;
    bool failed_ = false; // the follower's side until joined
    std::thread thread_;
};

// Brings the spare's links tree to the state of the new live one by the
// changes the relink made (unless `followed` did so already), then checks
// the tops of all three spare trees against the live ones.
bool bring_spare_links_up_to_date(const TxnPaths &paths, const zv::LinkChanges &links,
                                  bool followed)
{
    zv::UniqueFd live = open_tree(paths.live[kLinks]);
    zv::UniqueFd spare = open_tree(paths.spare_trees[kLinks]);
    if (!live || !spare)
        return false;
    if (links.overflowed()) {
        // A change too large to keep path by path: the spare's links tree
        // is made anew as a mirror of the live one.
        spare.reset();
        zv::UniqueFd parent(::open(paths.spare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                           zv::kOpenBaseFlags));
        const char *name = kTreeNames[kLinks];
        if (!parent || remove_tree_at(parent.get(), name) != 0)
            return false;
        spare.reset(make_dir_open_at(parent.get(), name, zv::layout::kPrivateMode));
        if (!spare || hardlink_tree_at(live.get(), spare.get()) != 0)
            return false;
    } else if (!followed && !apply_link_changes(live.get(), spare.get(), links.list())) {
        return false;
    }
    for (int t = 0; t < kTreeCount; ++t)
        if (!tops_match(paths.live[t].c_str(), paths.spare_trees[t].c_str()))
            return false;
    return true;
}

} // namespace

int zv::txn::commit_stage(zv_context *ctx, bool noted)
{
    if (!ctx || ctx->lock_fd < 0 || ctx->staged != 1)
        return zv::kTxnBadContext;
    TxnPaths paths;
    if (!txn_paths(ctx->scope, ctx->uid, paths))
        return zv::kTxnBadContext;

    struct stat root_st, stage_st;
    if (::stat(ctx->root, &root_st) != 0 || ::stat(paths.stage.c_str(), &stage_st) != 0)
        return zv::kTxnCommitFailed;
    if (root_st.st_dev != stage_st.st_dev)
        return zv::kTxnOtherFs;

    // What the transaction changed. A spare can be kept when that is
    // known, nothing else changed the live trees since the start, and the
    // stage's links tree is still the copy of the live one it began as.
    ChangeSet change;
    read_change(ctx, paths, change);
    RootStat stage_links;
    bool keep = change.known && live_unchanged(paths, change.start) &&
                stat_root(ctx->links, stage_links) && stage_links == change.start.stage_links;
    std::string index_digest;
    if (!bring_index_up_to_date(ctx, change, index_digest))
        return zv::kTxnCommitFailed;

    // The change's entry in the history; a change that changed nothing
    // has none.
    const bool changed = change.known && !change.store_paths.empty();
    Generation last;
    const bool last_is_live = read_generation(paths, last) && generation_is_live(paths, last);
    history::Entry entry;
    if (changed) {
        entry.sequence =
            std::max(last.sequence, last_history_sequence(paths.live[kIndex].c_str())) + 1;
        entry.time = static_cast<std::int64_t>(::time(nullptr));
        entry.undoes = change.ops.rolls_back;
        for (const VersionChange &version : change.versions)
            (version.added ? entry.added : entry.removed).push_back(version.rel);
    }

    const char *staged[kTreeCount] = {ctx->index, ctx->store, ctx->links};
    TreeId trees[kTreeCount];
    for (int t = 0; t < kTreeCount; ++t)
        if (!stage_tree_as_made(staged[t], ctx, trees[t]))
            return zv::kTxnCommitFailed;
    // What the change replaced, kept for a rollback while the live store
    // still holds it; put in place once the commit cannot be undone.
    PendingGeneration pending(paths);
    if (changed) {
        Generation head;
        head.sequence = entry.sequence;
        head.time = entry.time;
        head.undoes = entry.undoes;
        pending.ready = prepare_generation(paths, ctx, change, head);
    }

    struct stat old_st;
    if (::lstat(paths.old.c_str(), &old_st) == 0) {
        // A marker means an earlier swap of this istore is still undone:
        // its old trees are the only copy and must not be removed.
        if (commit_marker(paths.old.c_str()) != MarkerState::Absent)
            return zv::kTxnCommitFailed;
        if (zv_rmdir_recursive(paths.old.c_str()) != 0)
            return zv::kTxnCommitFailed;
    }
    if (make_path(paths.old.c_str(), 0700) != 0)
        return zv::kTxnCommitFailed;
    // A spare that nothing vouches for (a mirrored stage's commit) makes
    // room; only then does this commit keep one.
    if (keep && !remove_spare_trees(paths))
        keep = false;
    const FlushWay way = flush_way_of_dir(paths.old.c_str());
    if (!flush_before_swap(ctx, paths, change, noted, pending.ready, way))
        return zv::kTxnCommitFailed;

    Swap swap(ctx, paths);
    for (int i = 0; i < 2 * kTreeCount; ++i) {
        if (::rename(swap.moves[i].from, swap.moves[i].to) != 0)
            return swap_failed(ctx->scope, paths, swap, i, way);
        // A stage tree swapped since it was examined has moved in: the
        // rename is undone with the others.
        if (i % 2 == 1 && !is_tree(swap.moves[i].to, trees[i / 2]))
            return swap_failed(ctx->scope, paths, swap, i + 1, way);
    }
    sync_swapped(ctx->scope, paths, way);
    // Taking the marker away is the point of no return. Should it stay,
    // a later recovery would undo this commit, so undo it now instead.
    if (!take_marker(paths.old.c_str(), way))
        return swap_failed(ctx->scope, paths, swap, 2 * kTreeCount, way);
    const bool kept = settle_generation(paths, pending, changed, last_is_live);
    zv_context live;
    int rc = zv_init_live_context(&live, ctx->scope, ctx->uid);
    // Into the index tree now live, so that a commit that fails leaves its
    // stage as it was; the history tells, nothing depends on it. Its
    // "kept" line is what lets the user see what a rollback would undo.
    if (rc == 0) {
        history::Kept summary;
        const history::Kept *kept_line = kept && kept_summary(paths, summary) ? &summary : nullptr;
        if (changed)
            (void)append_history(&live, entry, kept_line);
        else
            (void)set_history_kept(&live, kept_line);
    }

    // Parked only into a spare directory this commit emptied: any spare
    // tree there is then one of the trees it replaced.
    const bool parking = keep;
    keep = keep && park(paths, paths.old_trees, change.start.tops);
    if (!keep) {
        if (parking)
            (void)remove_spare_trees(paths);
        // The previous links tree is no longer needed by anything:
        // freeing it first lets the relink work in the room of one links
        // tree, not two. The old directory itself stays until the relink
        // is done, so that a crash meanwhile still has the next start
        // relink.
        (void)zv_rmdir_recursive(paths.old_trees[kLinks].c_str());
    }
    // The new links tree is the stage's copy of the previous one with the
    // transaction's changes: a stage that began from the spare relinks
    // only the versions that changed, any other keeps the links in it
    // that are right. The spare's store and index catch up meanwhile.
    std::optional<SpareStoreCatchUp> store_catch_up;
    zv::LinkChanges link_changes;
    std::optional<SpareLinksFollower> links_follower;
    if (keep) {
        store_catch_up.emplace(paths, change);
        links_follower.emplace(paths, link_changes);
    }
    zv::LinkFacts facts = change.start.links;
    if (rc == 0 && keep && change.start.origin == Origin::Spare) {
        zv::UniqueFd old_store = open_tree(paths.spare_trees[kStore]);
        rc = relink_versions(&live, old_store.get(), change.versions, facts, link_changes,
                             [&] { store_catch_up->start(); });
    } else if (rc == 0) {
        rc = 1;
    }
    if (rc == 1) {
        if (store_catch_up)
            store_catch_up->start();
        rc = relink_keeping_right_links(&live, keep ? &link_changes : nullptr,
                                        keep ? &facts : nullptr);
    }
    const bool relinked = rc == 0;

    const bool parked = keep;
    // Both threads are done before anything else touches the spare.
    // Without a follower the changes are applied now, one after another.
    const bool followed = keep && links_follower->started();
    const bool followed_all = !keep || links_follower->finish();
    const bool caught_up = !keep || store_catch_up->finish();
    keep = keep && followed_all && caught_up && relinked &&
           bring_spare_links_up_to_date(paths, link_changes, followed);
    // Durable before it is vouched for: a later commit from it flushes
    // only what that one writes.
    keep = keep && flush_spare_update(paths, change, link_changes, way);
    if (parked && !keep)
        (void)remove_spare_trees(paths);
    (void)zv_rmdir_recursive(paths.old.c_str());
    (void)zv_rmdir_recursive(paths.stage.c_str());
    if (keep) {
        Journal journal;
        journal.index_digest =
            index_digest.empty() ? current_index_digest(paths.live[kIndex].c_str()) : index_digest;
        journal.links = facts;
        journal.installed_digest = promote_installed(paths, change.ops.installed_next);
        (void)seal(paths, journal);
    } else {
        drop_installed(paths);
    }
    end_transaction(ctx, paths);
    return relinked ? zv::kTxnOk : zv::kTxnCommittedLinksIncomplete;
}

namespace {

int commit_transaction(zv_context *ctx)
{
    int result = zv::txn::commit_stage(ctx);
    if (result == zv::kTxnCommittedLinksIncomplete)
        lg_printf(LG_ERROR, "Post-commit relink incomplete for uid %u", ctx->uid);
    return result;
}

} // namespace

extern "C" ZV_API int zv_commit_transaction(zv_context *ctx)
{
    return zv::at_c_boundary(zv::kTxnCommitFailed, [&] { return commit_transaction(ctx); });
}
