// Compiles zarvane_check.h as C++17 beside the other public headers.
#include <zarvane_check.h>
#include <zarvane_change.h>
#include <zarvane_results.h>

int zv_header_check_check_cxx()
{
    zv_verification found{};
    zv_restore_event event{ZV_RESTORE_EVENT_STEP, "step", nullptr};
    zv_free_verification(&found);
    return static_cast<int>(found.count) + event.kind + ZV_DIFF_LINK_ELSEWHERE + ZV_CHECKED_RESTORE_INCOMPLETE;
}
