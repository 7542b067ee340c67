// The steps of a transaction that deal with the spare, shared by the
// start, the commit and the abort.
#pragma once

#include <cstdint>

#include "transaction/journal.h"
#include "transaction/stage_paths.h"
#include "transaction/stage_record.h"

namespace zv::txn {

// Gives the directory at `dir` (not followed when a link) to `uid`, group
// unchanged, as the start does with its stage directory.
bool give_to_uid(const char *dir, uint32_t uid);

// The start's way to its stage when the journal vouches for the spare:
// the journal is taken away, the stage directory made and given to `uid`
// as a start makes it, and the three spare trees renamed into it; `start`
// gets what the record keeps of it. False when no spare was taken (the
// journal is missing or no longer holds, or a step failed): then the
// stage holds no tree (the spare trees are back where they were, or the
// stage is gone) and the caller mirrors the live trees.
bool take_spare(const TxnPaths &paths, uint32_t uid, StageStart &start);

// The live roots and their tops as a mirror is about to copy them, at a
// settled moment (see stat_settled). False when they cannot be read.
bool read_live_start(const TxnPaths &paths, StageStart &start);

// Whether the live roots are still what the start read.
bool live_unchanged(const TxnPaths &paths, const StageStart &start);

// Whether the tops of the trees `a` and `b` hold the same names, each of
// the same kind and, but for directories, the same file.
bool tops_match(const char *a, const char *b);

// Makes the trees `from` (the old trees of a commit, or the stage trees
// of an abort) the spare: each is given to root with mode 0700 through a
// descriptor, so that a user who still holds one into it can change it no
// more; its top is then listed, and every directory there must be root's
// (one of the user's could still be written through a held descriptor)
// and, when `tops` is given, the listing must be tops[t] (what the tree
// held when the stage began: a user who changed the top since had the
// tree at hand). Then the three are renamed into the spare directory,
// which is made when missing. False when a tree is not fit or a step
// failed; the trees that moved are then in the spare directory, the
// others where they were.
bool park(const TxnPaths &paths, const Path (&from)[kTreeCount], const TopListing *tops);

// Removes the spare trees, whatever is left of them. False when one
// stays.
bool remove_spare_trees(const TxnPaths &paths);

// Makes the installed set the change prepared (`digest`, as its record
// noted it) the one of the live store: returns its digest, or "" (and no
// file) when there was none, or the file is not the one noted.
std::string promote_installed(const TxnPaths &paths, const std::string &digest);
// Removes both installed-set files.
void drop_installed(const TxnPaths &paths);

// Vouches for the spare, which now equals the live trees: records the six
// roots in `journal` (whose index digest and link facts the caller
// filled) and writes it (not flushed: see Journal::boot). The stage's record must
// still be there afterwards: a change of the live trees outside the
// transaction removes it before it removes the journal, so that either
// removal reaches this journal. False when no journal stays.
bool seal(const TxnPaths &paths, Journal &journal);

} // namespace zv::txn
