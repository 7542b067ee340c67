// What restores cut short leave behind, swept before a tool works on the
// istore (zvstore's operations, zvpkg's changes).
#pragma once

#include <cstdint>

namespace zvtools {

// Removes what restores of `uid` cut short left behind (zv_restore_sweep),
// saying so under `verbose`, before another operation on the istore. An
// istore whose lock another operation holds is left to that operation's
// own refusal. False, with the error printed, when a leftover cannot be
// removed.
bool sweep_restores(uint32_t uid, bool verbose);

} // namespace zvtools
