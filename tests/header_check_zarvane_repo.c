/* Compiles zarvane_repo.h as strict C11 and uses its types, beside the
 * other public headers: no name of one clashes with another's. */
#include <zarvane_repo.h>
#include <zarvane_change.h>
#include <zarvane_check.h>
#include <zarvane_results.h>

int zv_repo_header_check_c(void);
int zv_repo_header_check_c(void)
{
    zv_repo_plan plan = {NULL, 0};
    zv_repo_entry_list found = {NULL, 0};
    zv_repo_event event = {ZV_REPO_EVENT_INFO, "", 0, 0};
    zv_repo_origin origin = {NULL, false, 0, 0};
    zv_repo_sink_fn sink = NULL;
    zv_repo_free_plan(&plan);
    zv_repo_free_entry_list(&found);
    (void)sink;
    (void)origin;
    return event.kind + ZV_REPO_OK + ZV_REPO_STEP_UPDATE + (int)ZV_REPO_UPGRADE;
}
