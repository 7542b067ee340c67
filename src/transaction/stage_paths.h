// Paths of a transaction: the lock file, the stage and old directories and
// the three trees in each, all formed from the scope and uid alone so that
// the start, the commit, the abort and the recovery agree on them.
#pragma once

#include <cstdint>

#include "domain/layout.h"
#include "base/path_buffer.h"

namespace zv::txn {

// The three trees of an istore, in the order the commit swaps them.
using layout::Tree;
using layout::kIndex;
using layout::kStore;
using layout::kLinks;
using layout::kTreeCount;
using layout::kTreeNames;

struct TxnPaths {
    Path stage;
    Path old;
    Path live[kTreeCount];
    Path staged[kTreeCount];
    Path old_trees[kTreeCount];
    // The spare directory and its trees; the journal that vouches for
    // them and the record of the stage under way, both beside the lock
    // file ("<uid>.journal", "<uid>.stage", or "sys." for the system).
    Path spare;
    Path spare_trees[kTreeCount];
    Path journal;
    Path record;
    // Beside the record while the stage's index rebuilds wait for the
    // commit ("<uid>.defer").
    Path defer;
    // Beside the lock file too: the packages a rollback took back, which
    // upgrades leave where they are ("<uid>.holds"; transaction/holds.h).
    Path holds;
    // In the spare directory: the last committed change, kept so that it
    // can be rolled back ("generation"), and the one a commit under way
    // prepares ("generation.pending").
    Path generation;
    Path generation_pending;
    // Beside the journal: the installed set of the live store that the
    // journal vouches for ("<uid>.installed"), and the one a change
    // prepared for the store its commit leaves ("<uid>.installed.next").
    Path installed;
    Path installed_next;
};

// The lock file of the istore. False for an unknown scope.
bool lock_file_path(int scope, uint32_t uid, Path &out);

// The stage directory: formed with a bound of 4089 bytes, so that
// "/index" and its siblings still fit a 4096-byte context field.
// False for an unknown scope.
bool stage_dir_path(int scope, uint32_t uid, Path &out);

// Every path of a transaction on the istore. False for an unknown scope.
bool txn_paths(int scope, uint32_t uid, TxnPaths &out);

// Opens `path` as a directory and fsyncs it; a directory that cannot be
// opened is skipped. Returns the result of fsync, or -1 when skipped.
int sync_dir(const char *path);

} // namespace zv::txn

struct zv_context;

namespace zv::txn {

// Removes the stage and its record and releases the lock held by `ctx`;
// for a context that holds no lock nothing is removed, since that stage
// may belong to another process's transaction.
void discard_stage(zv_context *ctx, const TxnPaths &paths);

// Ends the transaction of `ctx`, which holds the lock: removes the
// stage's record and releases the lock.
void end_transaction(zv_context *ctx, const TxnPaths &paths);

} // namespace zv::txn
