// The writing of an istore's history (see domain/history.h) by a commit,
// into the index tree it made live.
#pragma once

#include <cstdint>

#include "domain/history.h"

struct zv_context;

namespace zv::txn {

// Writes the history file of the index tree of `ctx` anew, through a
// temporary file renamed into place, with `entry` appended and, when
// `kept` is given, the "kept" line that says what the istore keeps for
// the rollback of a change in place of any earlier one. The file is the
// istore's user's, like its index files. False when it could not be
// written (the history is then as it was).
bool append_history(const zv_context *ctx, const history::Entry &entry,
                    const history::Kept *kept);

// Writes the history file anew with `kept` as its "kept" line, or with
// none when `kept` is null; a file that would not change, or that does
// not exist, is left as it is.
bool set_history_kept(const zv_context *ctx, const history::Kept *kept);

// The sequence number of the last line of the history file in the index
// directory `index_dir` (0 when there is none).
std::uint64_t last_history_sequence(const char *index_dir);

} // namespace zv::txn
