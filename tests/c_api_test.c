/* A plain C program that links libzarvane.so and calls it the way a C
 * caller would: through the header alone, with the library's own types,
 * releasing what it hands out. Exits 0 when every check holds; each
 * failed check is printed. */
#define _POSIX_C_SOURCE 200809L /* fmemopen */

#include <stdio.h>
#include <string.h>

#include <zarvane.h>
#include <zarvane_check.h>

/* Each function below exercises one part of the library through its C interface, and CHECK adds
   every failed condition to this counter. Checks go on after a failure, so one run reports them
   all. Main runs the groups in turn and derives the exit status from the total. The groups share
   nothing else and release what they obtained. */
static int failures = 0;

/* The do/while (0) makes the macro one statement, safe under an unbraced if. It does not return,
   so later code that needs the condition must test it again. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                    #cond);                                                \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

static void semver(void)
{
    zv_semver v = zv_parse_semver("1.22.333-rc1");
    CHECK(v.major == 1 && v.minor == 22 && v.patch == 333);
    /* The prerelease comes back without its dash, and the null test must precede strcmp. */
    CHECK(v.prerelease != NULL && strcmp(v.prerelease, "rc1") == 0);
    zv_free_semver(&v);
}

/* A progress callback as a C program writes one. */
static void count_report(const zv_progress *progress, void *user)
{
    *(uint64_t *)user = progress->files;
}

static void progress_callback(void)
{
    uint64_t files = 0;
    zv_set_progress(count_report, &files);
    /* Unregistering before return matters: the library was given the address of a local variable. */
    zv_set_progress(NULL, NULL);
    CHECK(files == 0);
}

static void live_context(void)
{
    zv_context ctx;
    CHECK(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000) == 0);
    CHECK(strcmp(ctx.store, "/zarvane/usr/store/1000") == 0);
    CHECK(ctx.lock_fd == -1 && ctx.staged == 0);
    /* 7 stands for an unknown scope, which must give -1 just as a null context does. */
    CHECK(zv_init_live_context(&ctx, 7, 1000) == -1);
    CHECK(zv_init_live_context(NULL, ZV_SCOPE_SYS, 0) == -1);
}

static void index_from_a_stream(void)
{
    static char text[] = "uid = 1000\nlisted = 1\nmain::foo::1.0.0\n";
    /* The length from strlen keeps the terminating NUL out of the stream. */
    FILE *stream = fmemopen(text, strlen(text), "r");
    zv_index idx;
    CHECK(stream != NULL);
    if (!stream)
        return;
    CHECK(zv_parse_index(&idx, stream) == 0);
    /* The stream is closed before the entries are read, so they must not depend on it. */
    fclose(stream);
    CHECK(idx.count == 1);
    /* Without this guard a failed count check would lead to reading an entry that may not exist. */
    if (idx.count == 1) {
        CHECK(strcmp(idx.entries[0].repo, "main") == 0);
        CHECK(strcmp(idx.entries[0].name, "foo") == 0);
        CHECK(strcmp(idx.entries[0].version, "1.0.0") == 0);
    }
    zv_free_index(&idx);
    CHECK(idx.entries == NULL && idx.count == 0);
}

/* The checks, where they answer without touching a disk. */
static void checks(void)
{
    zv_verification found;
    zv_restore *restore = NULL;
    char *message = NULL;
    CHECK(zv_verify_package(NULL, "core", "tool", &found) == ZV_VERIFY_MISUSE);
    /* The result was passed in uninitialized, so even a misuse return must have emptied it; the
       free below relies on that. */
    CHECK(found.items == NULL && found.count == 0 && found.message == NULL);
    zv_free_verification(&found);
    zv_free_verification(NULL);
    CHECK(strcmp(zv_difference_aspect(ZV_DIFF_SIZE), "size") == 0);
    CHECK(zv_difference_aspect(99) == NULL);
    CHECK(zv_restore_begin(999, &restore, &message) == ZV_CHECKED_RESTORE_MISUSE);
    CHECK(restore == NULL && message == NULL);
    CHECK(zv_restore_run(NULL, 0, NULL, NULL, NULL, &message) == ZV_CHECKED_RESTORE_MISUSE);
    CHECK(zv_restore_sweep(999, &message) == ZV_CHECKED_RESTORE_MISUSE && message == NULL);
    zv_restore_end(NULL);
}

int main(void)
{
    semver();
    progress_callback();
    live_context();
    index_from_a_stream();
    checks();
    if (failures == 0)
        printf("c_api: every check held\n");
    /* The count itself is not returned, since an exit status keeps only its low eight bits and 256
       failures would read as success. */
    return failures == 0 ? 0 : 1;
}
