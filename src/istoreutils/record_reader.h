// Reading back the record of an installed version: the one reader behind
// zv_read_record and the installed set of the change layer, which reads it
// from the descriptors its walk of the store holds already, within the
// read budget of the istore.
#pragma once

#include "base/path_buffer.h"
#include "base/read_budget.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace zv::record {

// Beside the results of zv_read_record: the budget ran out before the
// record was read (nothing of it was).
inline constexpr int kOverBudget = -1;

// Reads the record of the installed version of the package whose
// directory is open at `pkg_fd` (taken over and listed) from the
// repository directory open at `repo_fd`, into `record` (zeroed by the
// caller). The package directory is listed once: its first visible entry
// is the installed version, which `version_entry` receives (empty when
// there is none), and the record beside it is opened without following a
// link or blocking and read through that one descriptor, whole, into
// memory, when it is a regular file that `budget` holds and of at most
// kMaxRecordSize bytes. Each name listed and the open take one entry of
// `budget`, the read the record's size in bytes.
// @return the results of zv_read_record, or kOverBudget; on any but
//         kRecordOk `record` holds nothing to release.
int read_installed_at(int repo_fd, UniqueFd pkg_fd, ReadBudget &budget, zv_record *record,
                      PathBuffer<256> &version_entry);

} // namespace zv::record
