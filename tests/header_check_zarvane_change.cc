// Compiles the change layer's header as C++17 and uses its types.
#include <zarvane_change.h>

int zv_change_header_check_cxx()
{
    zv_problem problem{ZV_PROBLEM_CONFLICT, ZV_REFUSAL, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr};
    zv_hold hold{nullptr, nullptr, nullptr};
    return static_cast<int>(problem.kind + ZV_EVENT_DONE + ZV_STEP_REMOVE + ZV_HOLD_BUSY) +
           (hold.repo == nullptr);
}
