// Compiles zarvane_check.h alone as C++17.
#include <zarvane_check.h>

int zv_header_check_check_cxx()
{
    zv_verification found{};
    zv_restore_event event{ZV_RESTORE_STEP, "step", nullptr};
    zv_free_verification(&found);
    return static_cast<int>(found.count) + event.kind + ZV_DIFF_LINK_ELSEWHERE + ZV_RESTORE_INCOMPLETE;
}
