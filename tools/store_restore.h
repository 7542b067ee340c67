// zvstore -r: restore a user's istore from a backup that zvstore -b made.
#pragma once

#include <cstdint>

namespace zvtools {

// Restores the istore of `uid` (which must not exist) from `in_path`
// with zv_restore_begin and zv_restore_run. Returns an exit status; every
// outcome is reported through the tool printer.
int restore_istore(uint32_t uid, const char *in_path, bool verbose);

} // namespace zvtools
