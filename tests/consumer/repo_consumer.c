/* A program outside the project that uses the installed libzarvane-repo,
 * built through pkg-config: it makes a key, publishes an empty signed
 * repository in the working directory, and loads its index through a
 * client whose configuration trusts the key. */
#define _POSIX_C_SOURCE 200809L /* mkdir */

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zarvane_repo.h>

static int fail(const char *what, const char *message)
{
    /* A call may fail without leaving a message, and zv_repo_new has none to give, so null is
       replaced here before it reaches %s. */
    fprintf(stderr, "%s: %s\n", what, message ? message : "(no message)");
    return 1;
}

static int copy(const char *from, const char *to)
{
    FILE *in = fopen(from, "r"), *out = fopen(to, "w");
    /* `c` is an int so that a 0xFF byte in the file stays distinct from EOF. */
    int c, ok = in && out;
    while (ok && (c = getc(in)) != EOF)
        putc(c, out);
    if (in)
        fclose(in);
    /* Buffered bytes may reach the file only at fclose, so a write error can first show here and
       must still turn the result to 0. */
    if (out && fclose(out) != 0)
        ok = 0;
    return ok;
}

int main(int argc, char **argv)
{
    char *message = NULL;
    char url[4096];
    zv_repo_publication published;
    zv_repo_client *client = NULL;
    zv_repo_origin origin;
    FILE *list;
    if (argc != 2)
        return 2;
    if (zv_repo_keygen("key", &message) != ZV_REPO_OK)
        return fail("keygen", message);
    if (zv_repo_publish("repo", NULL, 0, "key.sec", 1, NULL, NULL, &published, &message) !=
        ZV_REPO_OK)
        return fail("publish", message);
    printf("published serial %llu\n", (unsigned long long)published.serial);

    /* The results go unread: a directory left from an earlier run does no harm, and one that could
       not be made shows up when the files below are written into it. */
    mkdir("conf", 0755);
    mkdir("conf/keys", 0755);
    snprintf(url, sizeof url, "file://%s/repo\n", argv[1]);
    list = fopen("conf/repositories", "w");
    /* The list is closed before the client starts, so the buffered line is in the file when the
       configuration is read. */
    if (!list || fputs(url, list) < 0 || fclose(list) != 0 || !copy("key.pub", "conf/keys/key.pub"))
        return fail("configuration", "cannot be written");
    if (zv_repo_new(&client) != ZV_REPO_OK)
        return fail("new", NULL);
    if (zv_repo_open(client, "conf", 0) != ZV_REPO_OK ||
        zv_repo_open_cache(client, 0) != ZV_REPO_OK || zv_repo_load_index(client, 0, 0) != ZV_REPO_OK ||
        !zv_repo_origin_at(client, 0, &origin))
        return fail("client", zv_repo_error(client));
    printf("loaded %llu packages, serial %llu\n", (unsigned long long)origin.packages,
           (unsigned long long)origin.serial);
    zv_repo_close(client);
    return 0;
}
