/* zvembed: merges package files into a user's istore through the change
 * layer of libzarvane, with the same rules as zvpkg -f: an example of a
 * program that embeds the library, built from its installed headers.
 *
 *   zvembed UID PKG...
 *
 * Run as root. Prints every problem's line; commits when nothing is
 * refused (warnings are only said) and exits 0; exits 1 with nothing
 * changed on a refusal, a missing istore or when not run as root; 2 on a
 * usage error. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zarvane_change.h>

/* The build gives the version of the library it builds against. */
#ifndef ZVEMBED_VERSION
#define ZVEMBED_VERSION "(unknown version)"
#endif

static void print_problems(zv_problem_list *list)
{
    for (size_t i = 0; i < list->count; ++i)
        fprintf(stderr, "%s: %s\n", list->items[i].severity == ZV_REFUSAL ? "refused" : "warning",
                zv_problem_line(&list->items[i]));
    zv_free_problem_list(list);
}

static int usage(void)
{
    fputs("usage: zvembed UID PKG...\n", stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        puts("usage: zvembed UID PKG...\nMerges the package files into the istore of UID, "
             "as zvpkg -f would (run as root).");
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0)) {
        puts("zvembed " ZVEMBED_VERSION);
        return 0;
    }
    if (argc < 3 || strspn(argv[1], "0123456789") != strlen(argv[1]) || strlen(argv[1]) > 9)
        return usage();
    uint32_t uid = (uint32_t)strtoul(argv[1], NULL, 10);
    if (geteuid() != 0) {
        fputs("zvembed: only root changes an istore\n", stderr);
        return 1;
    }
    if (!zv_usr_istore_exists(INDEX, uid) || !zv_usr_istore_exists(STORE, uid)) {
        fprintf(stderr, "zvembed: the istore of uid %u does not exist\n", uid);
        return 1;
    }
    zv_change *change = zv_change_open(ZV_SCOPE_USR, uid, 0);
    if (!change) {
        fprintf(stderr, "zvembed: uid %u has no user istore\n", uid);
        return 1;
    }
    zv_problem_list problems = {NULL, 0};
    int result = ZV_CHANGE_OK;
    for (int i = 2; i < argc && result == ZV_CHANGE_OK; ++i) {
        int fd = open(argv[i], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "zvembed: cannot open %s: %s\n", argv[i], strerror(errno));
            result = ZV_CHANGE_REFUSED;
            break;
        }
        result = zv_change_add_package(change, false, fd, argv[i], &problems);
        close(fd);
    }
    /* Everything is judged at once: every refusal is named. */
    if (result == ZV_CHANGE_OK)
        result = zv_change_plan(change, &problems);
    print_problems(&problems);
    if (result == ZV_CHANGE_OK) {
        result = zv_change_commit(change, &problems);
        print_problems(&problems);
    }
    if (result == ZV_CHANGE_OK || result == ZV_CHANGE_INCOMPLETE) {
        zv_step step;
        for (size_t i = 0; zv_change_step_at(change, i, &step); ++i)
            printf("Merged %s/%s %s into the istore of uid %u\n", step.repo, step.name,
                   step.version, uid);
    }
    zv_change_close(change);
    if (result == ZV_CHANGE_INCOMPLETE)
        fprintf(stderr, "zvembed: committed, but some links are missing; run 'zvstore -s %u'\n", uid);
    else if (result != ZV_CHANGE_OK)
        fputs("zvembed: nothing was changed\n", stderr);
    return result == ZV_CHANGE_OK ? 0 : 1;
}
