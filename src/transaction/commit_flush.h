// What a transaction makes durable when it knows what it wrote, in place
// of a flush of the whole file system.
//
// A stage taken from the spare holds what was durable when the spare was
// vouched for, and what the transaction's own operations noted since
// (the store paths the change set found, the index files the stage's
// index holds beyond the live one's). So before its swap a commit flushes
// only those, with the trees' roots (given their owner and mode, moved
// into the stage), the prepared generation and the marker; and before a
// spare is vouched for, what brought it up to date is flushed, with what
// the relink and the history changed in the live trees, so that the next
// stage taken from it is durable in the same way. Each flush goes the
// way `way` of the file system that holds the istore (see flush_set.h);
// with FlushWay::Volatile nothing is opened or flushed.
#pragma once

#include <vector>

#include "istoreutils/link_changes.h"
#include "transaction/change_set.h"
#include "transaction/flush_set.h"
#include "transaction/stage_paths.h"
#include "zarvane.h"

namespace zv::txn {

// Before the swap, on a file system with one ordered journal, a change
// whose new files number more than this is made durable by one flush of
// the whole file system in place of its files' own. Per file the flush
// costs an open, two sync_file_range calls and a close, and the marker's
// flush after the swap then commits the journal; one syncfs writes the
// same data back in one pass and leaves that commit nearly empty, but
// writes whatever else waits on the file system too. Measured on ext4
// (writeback and journal commit, medians, files of 5.6 kB on average as
// in a real 9,420-file package), each file against whole: 10 files 8.5
// against 11.9 ms, 1,000 files 55 against 56, 3,000 files 156 against
// 126, 9,420 files 461 against 396. Below some 2,000 files the cost of
// the calls does not outweigh the risk of a long flush of data that is
// not the change's.
inline constexpr unsigned long kWholeFsAbove = 2000;

// Whether the commit of `stage` may flush only what `change` names: its
// operations all went through the library (`noted`: a caller such as the
// change layer that writes nothing into the stage by hand), the change is
// known, the stage began as the spare and nothing rebuilt its links tree.
bool change_flush_applies(bool noted, const ChangeSet &change);

// Before the swap: flushes what the transaction wrote into the stage of
// `stage`, the stage trees' roots, the generation being prepared (with
// `generation`), and the marker in the old directory with the directory
// and its parent (or the whole file system: kWholeFsAbove). False when
// any of it could not be made durable.
bool flush_stage_change(const zv_context *stage, const TxnPaths &paths, const ChangeSet &change,
                        bool generation, FlushWay way);

// Before the spare is vouched for: flushes what brought the spare up to
// date (the store paths of `change`, the index's top, the links of
// `links`, or the whole links tree when it was made anew), and what the
// relink and the history changed in the live trees; with the ordered
// journal only the history's data, as all else is entries. False when
// any of it could not be made durable.
bool flush_spare_update(const TxnPaths &paths, const ChangeSet &change, const LinkChanges &links,
                        FlushWay way);

// Before an aborted stage becomes the spare again: flushes what undid
// the transaction's changes (the store paths of `change`, and the
// index's top when `index_changed`) where each member is fsynced; the
// ordered journal carries such entries without a flush. Nothing undone
// needs no flush. False when any of it could not be made durable.
bool flush_undone_stage(const zv_context *stage, const TxnPaths &paths, const ChangeSet &change,
                        bool index_changed, FlushWay way);

} // namespace zv::txn
