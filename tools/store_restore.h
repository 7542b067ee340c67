// zvstore -r: restore a user's istore from a backup that zvstore -b made.
#pragma once

#include <cstdint>

namespace zvtools {

// Restores the istore of `uid` (which must not exist) from `in_path`
// with zv_restore_begin and zv_restore_run. Returns an exit status; every
// outcome is reported through the tool printer.
int restore_istore(uint32_t uid, const char *in_path, bool verbose);

// Removes what restores of `uid` cut short left behind (zv_restore_sweep),
// saying so under `verbose`, before another operation on the istore. An
// istore whose lock another operation holds is left to that operation's
// own refusal. False, with the error printed, when a leftover cannot be
// removed.
bool sweep_restores(uint32_t uid, bool verbose);

} // namespace zvtools
