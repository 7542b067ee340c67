/* Compiles the public header alone as strict C11 and uses its types. */
#include <zarvane.h>

/* Fills the header's structs by position, passes them to its functions and mixes its constants
   into one int, so its declarations must fit these uses. */
int zv_header_check_c(void);
int zv_header_check_c(void)
{
    zv_context ctx;
    zv_semver v = {1, 2, 3, NULL};
    zv_index idx = {-1, -1, NULL, 0};
    zv_repo_list list = {NULL, 0};
    zv_record rec;
    int read = zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000) == 0
                   ? zv_read_record(&ctx, "core", "tool", &rec)
                   : 1;
    bool b = true;
    (void)ctx;
    (void)idx;
    (void)list;
    /* rec has no initialiser, so its fields are looked at only once read is 0. */
    if (read == 0 && rec.count > 0 && rec.entries[0].type == 'f')
        zv_free_record(&rec);
    return (int)(v.major + b + LG_SUCCESS + ZV_SCOPE_SYS + STORE);
}
