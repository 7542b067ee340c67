/* Compiles zarvane_check.h as strict C11 and uses its types, beside the
 * other public headers: no name of one clashes with another's. */
#include <zarvane_check.h>
#include <zarvane_change.h>
#include <zarvane_results.h>

/* Takes a verification and a restore through their calls in order, with this function as the
   restore's sink; assigning it to a zv_restore_sink_fn makes the compiler compare the two
   signatures. */
static void on_event(const zv_restore_event *event, void *user)
{
    (void)user;
    (void)(event->kind == ZV_RESTORE_EVENT_PROGRESS && event->progress->files > 0);
}

int zv_header_check_check_c(void);
int zv_header_check_check_c(void)
{
    zv_context ctx;
    /* Starts empty, so the loop and the free below have defined values even when the context
       cannot be set up and nothing is verified. */
    zv_verification found = {NULL, NULL, 0, NULL};
    zv_restore *restore = NULL;
    char *message = NULL;
    /* Stays the result when zv_init_live_context fails. */
    int result = ZV_VERIFY_MISUSE;
    size_t i;
    zv_restore_sink_fn sink = on_event;
    if (zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000) == 0)
        result = zv_verify_package(&ctx, "core", "tool", &found);
    for (i = 0; i < found.count; ++i)
        if (found.items[i].kind == ZV_DIFF_SIZE && zv_difference_aspect(found.items[i].kind))
            result += (int)zv_difference_line(&found.items[i])[0];
    zv_free_verification(&found);
    if (zv_restore_begin(1000, &restore, &message) == ZV_CHECKED_RESTORE_OK)
        result += zv_restore_run(restore, 0, "backup", sink, NULL, &message);
    zv_restore_end(restore);
    result += zv_restore_sweep(1000, &message);
    return result;
}
