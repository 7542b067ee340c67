// Crash safety of the commit.
//
// Before its first rename a commit creates a marker file in the old
// directory and makes it durable; once all six renames are done and
// synced it removes the marker. So an old directory that holds the marker
// means a swap was under way and the live istore may be missing a tree,
// while one without it means the swap either never began or finished.
// The marker's name does not begin with ".", so every tree removal still
// takes the old directory away with it.
#pragma once

#include <cstdint>

#include "transaction/flush_set.h"
#include "transaction/stage_paths.h"
#include "zarvane.h"

namespace zv::txn {

inline constexpr const char *kCommitMarker = "commit-in-progress";

enum class MarkerState { Absent, Present, Unknown };

// Whether the old directory `old_dir` holds the marker. Unknown when that
// cannot be told (an error other than a missing entry).
MarkerState commit_marker(const char *old_dir);

// Makes the swapped entries durable: the directories holding the live
// trees' names, and the old and stage directories. Results not examined.
// Only with FlushWay::EachMember is anything flushed here: with
// FlushWay::OrderedJournal the marker's removal that follows, flushed
// itself, goes into the same journal after the renames, so that it is
// never durable without them; with FlushWay::Volatile nothing is kept.
void sync_swapped(int scope, const TxnPaths &paths, FlushWay way);

// Undoes an interrupted swap, tree by tree in reverse order (links, store,
// index): a tree that has gone under the old directory comes back, and a
// stage tree standing in its place goes back into the stage. Then the
// marker and the old directory are removed. Returns 0, or -1 when a
// rename failed; the marker then stays, and nothing else of the old
// directory is removed, so that a later call can finish the work.
int roll_back_swap(int scope, const TxnPaths &paths);

// Deals with an old directory left behind by a commit of this istore,
// for a caller that holds the istore's lock. With the marker: rolls the
// swap back. Without it: the live trees are whole, so the live links tree
// is rebuilt from the live store (a commit may have ended before its
// relink) and the old directory is removed if it can be. Returns 0, or -1
// when a roll back could not complete.
int recover_old_dir(int scope, uint32_t uid, const TxnPaths &paths);

// The start of all work under the istore's lock: makes the lock directory,
// takes the lock of ctx->scope and ctx->uid into ctx->lock_fd without
// waiting, and recovers an interrupted commit (recover_old_dir). Returns
// 0; 1 (the lock is held elsewhere) or 7 from zv_begin_transaction; 2
// when the lock directory cannot be made or the recovery fails (then the
// lock is released).
int lock_and_recover(zv_context *ctx, const TxnPaths &paths);

} // namespace zv::txn
