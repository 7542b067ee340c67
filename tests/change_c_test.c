/* A plain C program that changes an istore through zarvane_change.h
 * alone, the way a program embedding the library would, and gets the
 * safety of the tools. Run by change_test in its sandbox:
 *
 *   change_c_test clean PKG        merges PKG; every call must succeed
 *   change_c_test refused A B C    A publishes a path that is merged
 *                                  already, B lacks a dependency, C
 *                                  conflicts with a merged package: the
 *                                  plan must refuse all three, and leave
 *                                  the istore unlocked
 *
 * Exits 0 when every check holds; each failed check is printed. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <zarvane_change.h>

static int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                    #cond);                                                  \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* Adds the package file at `path`, which the handle copies: the
 * descriptor is closed right after. */
static int add(zv_change *change, const char *path, zv_problem_list *problems)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    CHECK(fd >= 0);
    int added = zv_change_add_package(change, false, fd, path, problems);
    if (fd >= 0)
        close(fd);
    return added;
}

static bool has_refusal(const zv_problem_list *problems, int kind)
{
    for (size_t i = 0; i < problems->count; ++i)
        if (problems->items[i].kind == kind && problems->items[i].severity == ZV_REFUSAL)
            return true;
    return false;
}

static void clean(const char *path)
{
    zv_problem_list problems = {NULL, 0};
    zv_change *change = zv_change_open(ZV_SCOPE_USR, 1000, 0);
    CHECK(change != NULL);
    if (!change)
        return;
    CHECK(add(change, path, &problems) == ZV_CHANGE_OK);
    CHECK(zv_change_plan(change, &problems) == ZV_CHANGE_OK);
    CHECK(zv_change_step_count(change) == 1);
    zv_step step;
    CHECK(zv_change_step_at(change, 0, &step) && step.kind == ZV_STEP_MERGE &&
          strcmp(step.name, "tool") == 0 && step.old_version == NULL);
    CHECK(zv_change_commit(change, &problems) == ZV_CHANGE_OK);
    CHECK(problems.count == 0);
    zv_free_problem_list(&problems);
    zv_change_close(change);
}

static void refused(char **paths)
{
    zv_problem_list problems = {NULL, 0};
    zv_change *change = zv_change_open(ZV_SCOPE_USR, 1000, 0);
    CHECK(change != NULL);
    if (!change)
        return;
    for (int i = 0; i < 3; ++i)
        CHECK(add(change, paths[i], &problems) == ZV_CHANGE_OK);
    CHECK(zv_change_plan(change, &problems) == ZV_CHANGE_REFUSED);
    CHECK(zv_problems_refuse(&problems));
    CHECK(has_refusal(&problems, ZV_PROBLEM_SHARED_PATHS));
    CHECK(has_refusal(&problems, ZV_PROBLEM_MISSING_DEPENDENCY));
    CHECK(has_refusal(&problems, ZV_PROBLEM_CONFLICT));
    for (size_t i = 0; i < problems.count; ++i)
        CHECK(strncmp(zv_problem_line(&problems.items[i]), "Cannot merge demo/", 18) == 0);
    CHECK(zv_change_step_count(change) == 0);
    CHECK(zv_change_commit(change, &problems) == ZV_CHANGE_MISUSE);
    zv_free_problem_list(&problems);
    CHECK(problems.items == NULL && problems.count == 0);
    zv_change_close(change);

    /* The lock went with the refusal: another change takes it at once. */
    change = zv_change_open(ZV_SCOPE_USR, 1000, 0);
    CHECK(change != NULL && zv_change_plan(change, NULL) == ZV_CHANGE_OK);
    zv_change_close(change);
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "clean") == 0)
        clean(argv[2]);
    else if (argc == 5 && strcmp(argv[1], "refused") == 0)
        refused(argv + 2);
    else {
        fprintf(stderr, "usage: change_c_test clean PKG | refused A B C\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
