// zvstore -r and zvsys -r: restore an istore from a backup that zvstore -b
// or zvsys -b made.
#pragma once

#include <cstdint>

namespace zvtools {

// Restores the istore of `uid` (which must not exist) from `in_path`
// with zv_restore_begin and zv_restore_run. Returns an exit status; every
// outcome is reported through the tool printer.
int restore_istore(uint32_t uid, const char *in_path, bool verbose);

// zvsys -r: replaces the system istore (prepared first, as zvsys does)
// with the backup at `in_path` that zvsys -b made, with
// zv_restore_system; warns of the users' packages it leaves without a
// dependency. Returns an exit status.
int restore_system(const char *in_path, bool verbose);

} // namespace zvtools
