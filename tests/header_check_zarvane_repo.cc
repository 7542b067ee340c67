// Compiles zarvane_repo.h as C++17 beside the other public headers.
#include <zarvane_repo.h>
#include <zarvane_change.h>
#include <zarvane_check.h>
#include <zarvane_results.h>

int zv_repo_header_check_cxx()
{
    zv_repo_step step{ZV_REPO_STEP_MERGE, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    return static_cast<int>(step.kind + ZV_REPO_DAMAGED + ZV_REPO_CACHE_READ);
}
