// Compiles zarvane_repo.h alone as C++17.
#include <zarvane_repo.h>

int zv_repo_header_check_cxx()
{
    zv_repo_step step{ZV_REPO_STEP_MERGE, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    return static_cast<int>(step.kind + ZV_REPO_DAMAGED + ZV_REPO_CACHE_READ);
}
