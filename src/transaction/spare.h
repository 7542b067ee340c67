// The spare of an istore: the trees that its last commit replaced (or
// its last aborted stage), kept root's 0700 in the spare directory and
// brought up to date with the live trees, so that the next start need not
// mirror the live trees: it checks the journal and takes the spare as its
// stage. This header is what the rest of the library sees of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvane.h"

namespace zv::txn {

// Makes the next start mirror the live trees whole and its commit relink
// the whole store: removes the journal, and the record of a stage under
// way (whose commit then keeps no spare). Every change of the live trees
// that does not go through a transaction calls it first (and once more
// when it is done, for a transaction that began meanwhile). The spare
// trees stay until a commit replaces them. Returns 0, or -1 when a file
// could not be removed.
int drop_spare(int scope, uint32_t uid);

// Calls drop_spare when it is made and when it goes, for an operation of
// the written API on a live context; on a stage context nothing.
class LiveChange {
public:
    explicit LiveChange(const zv_context *ctx);
    ~LiveChange();
    LiveChange(const LiveChange &) = delete;
    LiveChange &operator=(const LiveChange &) = delete;

private:
    const zv_context *ctx_;
};

// Notes of the operations on a stage context, into the stage's record.
// Each returns kNoted; kNoRecord when the context holds no transaction's
// lock or its stage keeps no record (the operation then works as on a
// stage of old, and the commit, which finds no record, keeps no spare);
// or kNoteFailed when the record could not be written: it is removed
// then, with the same effect.
enum NoteResult { kNoted = 0, kNoRecord = 1, kNoteFailed = -1 };

// An installation or removal is about to change the package directory
// store/REPO/NAME (noted before the change, so that a failure half way is
// covered as well).
int note_touched(const zv_context *ctx, const char *repo, const char *name);
// The index rebuild of an installation or removal is left to the commit.
int note_index_deferred(const zv_context *ctx);
// The index was rebuilt from the whole store (zv_rebuild_index): the
// store may have changed in ways no note tells.
int note_rescanned(const zv_context *ctx);
// The stage's links tree was rebuilt (zv_relink_store).
int note_relinked(const zv_context *ctx);
// The stage rolls back the istore's change `sequence`.
int note_rollback(const zv_context *ctx, std::uint64_t sequence);

// Whether the links tree of the stage context `ctx` is, for certain, what
// the relink of its store left: the stage was taken from a spare that the
// journal vouched for, and nothing in the stage relinked it since. Then
// what a links-tree path holds tells which package publishes it.
bool stage_links_vouched(const zv_context *ctx);

// The installed set of the stage's store, as a text the change layer
// wrote (see change/installed_cache.h), when the journal vouched for it
// at the start of the stage: the stage began from the spare, and the
// file is the one the journal names by its digest. False otherwise (the
// caller reads the store).
bool read_vouched_installed(const zv_context *ctx, std::string &text);

// Keeps `text` as the installed set of the store the stage's commit
// leaves, and notes it in the stage's record; the commit makes it the one
// the journal vouches for. With `unchanged`, `text` is the set of the
// store as it stands, for a change that aborts: the abort keeps it
// instead. False when it could not be written or noted.
bool prepare_installed(const zv_context *ctx, std::string_view text, bool unchanged = false);

// Whether installations and removals on the stage context `ctx` leave the
// index rebuild to the commit (zv_defer_index_rebuild was called in this
// transaction).
bool index_rebuild_deferred(const zv_context *ctx);

} // namespace zv::txn
