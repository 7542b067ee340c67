/*
 * Reduces the result of zv_restore_sweep to whether the caller may go on, printing its message on
 * failure or, when verbose, on success.
 */
#include "restore_sweep.h"

#include <cstdlib>
#include <memory>

#include "tool_output.h"
#include "zarvane_check.h"

namespace zvtools {

bool sweep_restores(uint32_t uid, bool verbose)
{
    char *message = nullptr;
    int result = zv_restore_sweep(uid, &message);
    // Takes ownership at once, so the message is freed on every return; a null one is fine.
    std::unique_ptr<char, decltype(&std::free)> owned(message, &std::free);
    switch (result) {
    case ZV_CHECKED_RESTORE_OK:
        if (verbose && message)
            print_info("%s", message);
        return true;
    case ZV_CHECKED_RESTORE_NOT_LOCKED: return true;
    default:
        if (message)
            print_error("%s", message);
        else
            print_error("Cannot remove what restores of uid %u cut short left behind: out of "
                        "memory",
                        uid);
        return false;
    }
}

} // namespace zvtools
