/* Compiles the change layer's header as strict C11 and uses its
 * types. */
#include <zarvane_change.h>

/* Fills the change layer's structs by position, opens and closes one dry-run change and adds up
   constants from several enums, so the header's declarations must fit these uses. */
int zv_change_header_check_c(void);
int zv_change_header_check_c(void)
{
    zv_problem_list problems = {NULL, 0};
    zv_installed_list installed = {NULL, 0};
    zv_hold_list holds = {NULL, 0};
    zv_step step = {ZV_STEP_MERGE, "demo", "tool", "1.0.0", NULL};
    zv_event event = {ZV_EVENT_STEP, "text", NULL};
    zv_change *change = zv_change_open(ZV_SCOPE_USR, 1000, ZV_CHANGE_DRY_RUN | ZV_CHANGE_VERBOSE);
    zv_change_close(change);
    /* Nothing has filled the three lists, so these calls get empty ones. */
    zv_free_problem_list(&problems);
    zv_free_installed_list(&installed);
    zv_free_hold_list(&holds);
    return (int)(step.kind + event.kind + ZV_REFUSAL + ZV_PROBLEM_NO_MEMORY + ZV_CHANGE_NO_MEMORY +
                 ZV_PROBLEM_HOLDS + ZV_HOLD_NO_MEMORY);
}
