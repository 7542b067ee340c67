/*
 * zarvane_repo.h - installing by name from signed repositories, for every
 * program that links libzarvane-repo (beside libzarvane).
 *
 * A repository is a directory served over https://, http:// or file://:
 * package files, an index that lists them (ZV_REPO_INDEX_NAME) and the
 * index's minisign signature (ZV_REPO_SIGNATURE_NAME); zvrepo-index(5)
 * gives the formats. A client reads a configuration directory (the
 * repositories in priority order, the trusted keys, the download
 * timeouts: zvget(1)), keeps a cache of verified indexes and packages,
 * resolves a request against the indexes and what an istore holds, and
 * fetches each package of the plan verified against its index entry. The
 * change itself is made with libzarvane. Writing a repository (publishing
 * package files into its index, signing it, making a key pair) is here
 * too.
 *
 * Conventions that hold for every function below (beside those of
 * zarvane.h):
 *
 *  - Handles. A zv_repo_client is opaque, made by zv_repo_new and
 *    released by zv_repo_close. A handle is used by one thread at a time;
 *    two handles are independent (each has its own connections), also
 *    on one cache: a client takes the cache's lock only for moments,
 *    never while it waits on the network, so one client's slow download
 *    holds up no other.
 *  - Results and errors. Functions return small integers from
 *    zv_repo_result, ZV_REPO_OK (0) meaning success; each function lists
 *    its own. A client function that fails keeps a message for it,
 *    zv_repo_error: one English line as the zarvane tools print it
 *    (without their mark), naming what failed and why. The functions
 *    without a client hand their message out in `*message` instead (set
 *    on every call when `message` is not NULL: a text released with
 *    free() on failure, NULL on success). Names and paths in messages
 *    and in the texts of events have their bytes below 0x20, 0x7F, "\"
 *    and those that are not part of valid UTF-8 written as "\xHH".
 *  - Output. Nothing here writes to standard output or standard error.
 *    What a client says while it works (the steps that a verbose run
 *    shows, warnings, download progress) goes to its sink, in the thread
 *    that called into the client, and only there.
 *  - Memory. Records filled here (plans, entry lists) are the caller's and
 *    hold their own texts; zv_repo_free_* releases the contents, not the
 *    record. Texts a client function returns belong to the client and
 *    stay valid until it is closed.
 *  - Package files. A fetched package is handed out as a descriptor open
 *    for reading only, the caller's to close; its size and SHA-256 are
 *    those of its index entry, and its manifest names the entry's
 *    repository, package and version.
 *  - Trust. An index is used only when its signature verifies over its
 *    bytes with a key of DIR/keys trusted for its origin, it has not
 *    expired, and its serial does not go back (nor does another index
 *    come under a serial already seen): the highest serial seen of each
 *    origin is kept apart from the cache (ZV_REPO_DEFAULT_STATE_DIR), so
 *    that emptying the cache forgets none.
 *  - Transfers. Every download gives up when it moves less than a
 *    minimum rate over the stall timeout, and when it outlasts its
 *    deadline, which grows with the most its file may be (zvget.conf(5)
 *    sets both); the failure's message says which. Root acting for a user through
 *    sudo (SUDO_UID set, uid 0) reads only a configuration directory that
 *    no one but root may change, and never skips signatures.
 *  - Versions are ordered by the package model's one rule
 *    (zv_compare_versions of zarvane_change.h) for everything: the
 *    highest version, dependency bounds and upgrades.
 *  - No function throws; a C++ caller sees no exception from here.
 */
#ifndef ZARVANE_REPO_H
#define ZARVANE_REPO_H

#include "zarvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The configuration directory when none is given, its cache, and where
 * the highest serial seen of each repository is kept (outside the cache,
 * so that emptying the cache forgets none). Another configuration
 * directory DIR has its cache in DIR/cache and the serials in DIR/state. */
#define ZV_REPO_DEFAULT_CONFIG_DIR "/etc/zarvane"
#define ZV_REPO_DEFAULT_CACHE_DIR "/var/cache/zarvane"
#define ZV_REPO_DEFAULT_STATE_DIR "/var/lib/zarvane"

/* The index of a repository and its detached signature, in the
 * repository's directory. */
#define ZV_REPO_INDEX_NAME "zvrepo.index"
#define ZV_REPO_SIGNATURE_NAME "zvrepo.index.minisig"

typedef enum zv_repo_result {
    ZV_REPO_OK = 0,
    ZV_REPO_MISUSE = 1,             /* NULL handle or argument, a bad number or flag,
                                       or a call out of order */
    ZV_REPO_NO_MEMORY = 2,
    ZV_REPO_INIT = 3,               /* libsodium or libcurl cannot be started */
    ZV_REPO_CONFIG = 4,             /* the configuration cannot be read or used */
    ZV_REPO_UNSAFE_CONFIG = 5,      /* acting for a user through sudo, and the configuration
                                       directory may be changed by others than root
                                       (the message says why) */
    ZV_REPO_UNTRUSTED_REFUSED = 6,  /* ZV_REPO_ALLOW_UNTRUSTED, acting for a user through sudo */
    ZV_REPO_CACHE_NOT_WRITABLE = 7, /* the cache must be written, and this process may not */
    ZV_REPO_CACHE = 8,              /* the cache (or the record of serials seen beside it)
                                       cannot be made, opened, locked, written or emptied */
    ZV_REPO_INDEX = 9,              /* an origin's index cannot be fetched, or is refused */
    ZV_REPO_ISTORE = 10,            /* what the istore holds cannot be read */
    ZV_REPO_UNRESOLVABLE = 11,      /* the request cannot be met (no such package, a missing
                                       dependency, a conflict) */
    ZV_REPO_FETCH = 12,             /* a package file cannot be fetched */
    ZV_REPO_DAMAGED = 13,           /* a package file does not match its index entry: damaged
                                       or tampered with */
    ZV_REPO_KEY = 14,               /* a key file cannot be read, used or written */
    ZV_REPO_PACKAGE = 15,           /* publishing: a package file cannot be added */
    ZV_REPO_REPOSITORY = 16         /* publishing: the repository directory cannot be opened,
                                       locked, read or written */
} zv_repo_result;

/* ------------------------------------------------------------------ */
/* The sink                                                             */
/* ------------------------------------------------------------------ */

typedef enum zv_repo_event_kind {
    ZV_REPO_EVENT_INFO = 1,         /* a step, begun or done: `text` ("Fetching core/app
                                       1.0.0 from URL", "Added core/app 1.0.0 as FILE") */
    ZV_REPO_EVENT_WARNING = 2,      /* a warning: `text` */
    ZV_REPO_EVENT_PROGRESS = 3,     /* a download goes on: `text` names it ("Fetching NAME"),
                                       `done` bytes of `total` (0: not known) */
    ZV_REPO_EVENT_PROGRESS_END = 4  /* an attempt at the download `text` ended (it may be
                                       tried again) */
} zv_repo_event_kind;

typedef struct zv_repo_event {
    int32_t kind;     /* zv_repo_event_kind */
    const char *text; /* valid during the call only */
    uint64_t done;
    uint64_t total;
} zv_repo_event;

/* A sink; `user` is the pointer given with it. It must return and must
 * not call into the client that called it. */
typedef void (*zv_repo_sink_fn)(const zv_repo_event *event, void *user);

/* ------------------------------------------------------------------ */
/* The client                                                           */
/* ------------------------------------------------------------------ */

typedef struct zv_repo_client zv_repo_client;

/* Makes a client that holds no configuration yet, and makes libsodium and
 * libcurl ready for the process (once; call it before starting threads
 * that use libcurl otherwise).
 * @return ZV_REPO_OK (`*client` set), ZV_REPO_MISUSE (NULL `client`),
 *         ZV_REPO_NO_MEMORY, ZV_REPO_INIT; `*client` is NULL but on
 *         ZV_REPO_OK. */
ZV_API int zv_repo_new(zv_repo_client **client);

/* Sets the sink (NULL: none, the default). */
ZV_API void zv_repo_set_sink(zv_repo_client *client, zv_repo_sink_fn fn, void *user);

/* Flags of zv_repo_open. */
#define ZV_REPO_ALLOW_UNTRUSTED 0x1u /* take indexes without checking signatures
                                        (local testing only) */

/* Reads the configuration directory `config_dir` (NULL or "":
 * ZV_REPO_DEFAULT_CONFIG_DIR): DIR/repositories, the keys DIR/keys/NAME.pub
 * and DIR/zvget.conf (the limits of a download: "connect-timeout",
 * "stall-timeout", "min-rate", "deadline-rate"). Acting for a user through sudo, a `config_dir` given is
 * first checked to be changed by root alone (it and every directory
 * above it) and then read through its real path. Once per client (a
 * failed call may be made again).
 * @return ZV_REPO_OK, ZV_REPO_UNSAFE_CONFIG, ZV_REPO_CONFIG,
 *         ZV_REPO_UNTRUSTED_REFUSED, ZV_REPO_MISUSE (opened already),
 *         ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_open(zv_repo_client *client, const char *config_dir, unsigned flags);

/* The message of the client's last failure; "" before any. Never NULL
 * for a client (NULL for a NULL client). */
ZV_API const char *zv_repo_error(const zv_repo_client *client);

/* Removes the downloads not kept by zv_repo_commit_cache, releases the
 * cache lock and the client. NULL is accepted. */
ZV_API void zv_repo_close(zv_repo_client *client);

/* The configuration directory read (its real path when it was checked)
 * and the cache directory; NULL before zv_repo_open. */
ZV_API const char *zv_repo_config_dir(const zv_repo_client *client);
ZV_API const char *zv_repo_cache_dir(const zv_repo_client *client);

/* ------------------------------------------------------------------ */
/* Origins and their indexes                                            */
/* ------------------------------------------------------------------ */

/* One configured repository. `url` belongs to the client. `packages` and
 * `serial` are those of its index once loaded (`loaded` true). */
typedef struct zv_repo_origin {
    const char *url;
    bool loaded;
    uint64_t packages;
    uint64_t serial;
} zv_repo_origin;

/* The number of repositories configured; 0 before zv_repo_open. */
ZV_API size_t zv_repo_origin_count(const zv_repo_client *client);

/* Origin `i` (in priority order, below zv_repo_origin_count) into
 * `origin`; false otherwise. */
ZV_API bool zv_repo_origin_at(const zv_repo_client *client, size_t i, zv_repo_origin *origin);

/* Flags of zv_repo_open_cache. */
#define ZV_REPO_CACHE_READ 0x1u /* reading is enough: when this process may not write the
                                   cache, it is used for reading only (nothing is kept, and
                                   a missing cache is an empty one) */

/* Opens the cache of the configuration (made, mode 0755, when missing)
 * and the record of serials seen (ZV_REPO_DEFAULT_STATE_DIR or DIR/state,
 * made when the cache may be written; read only otherwise). No lock is
 * held between calls: the cache is locked while an index is read and
 * while zv_repo_commit_cache and zv_repo_clean_cache work, each a moment,
 * and downloads go to partial files of the client's own. Needed before
 * the indexes are loaded. Once per client.
 * @return ZV_REPO_OK, ZV_REPO_CACHE_NOT_WRITABLE (without
 *         ZV_REPO_CACHE_READ), ZV_REPO_CACHE, ZV_REPO_MISUSE (not opened,
 *         or the cache is open already), ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_open_cache(zv_repo_client *client, unsigned flags);

/* Removes every cached index and package, and the partial downloads that
 * killed clients left; those of live clients stay theirs, and the record
 * of serials seen stays.
 * @return ZV_REPO_OK, ZV_REPO_CACHE, ZV_REPO_MISUSE (no cache open, or one
 *         open for reading only), ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_clean_cache(zv_repo_client *client);

/* Flags of zv_repo_load_index. */
#define ZV_REPO_REFRESH 0x1u /* fetch the index even when the cached one is still valid */
#define ZV_REPO_CHECK 0x2u   /* ask the origin whether the cached index changed, cheaply
                                (a conditional request, If-None-Match with the ETag the
                                server gave, else If-Modified-Since; a file:// index is
                                read again): unchanged, the cached one is used; changed,
                                the new one is taken as with ZV_REPO_REFRESH; an origin
                                that cannot be asked leaves the cached one in use, with a
                                warning to the sink */
#define ZV_REPO_OFFLINE 0x4u /* fetch nothing: the cached index while it is valid, else
                                ZV_REPO_INDEX; excludes the other two */

/* Loads the index of origin `i`: the cached one, verified again, while it
 * is valid (and no refresh is asked), else the origin's, which replaces
 * the cached one at zv_repo_commit_cache. An index fetched again (a
 * refresh, or a check that finds it changed) is refused when its serial
 * goes back or another index comes under the serial already seen, by the
 * cache or by the record of serials seen, which learns of every newer
 * index taken (a cached one older than the record is fetched again).
 * @return ZV_REPO_OK, ZV_REPO_INDEX, ZV_REPO_MISUSE (no cache open, `i`
 *         out of range, unknown flags or ZV_REPO_OFFLINE with another),
 *         ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_load_index(zv_repo_client *client, size_t i, unsigned flags);

/* Writes what was fetched and verified (indexes, packages) into the cache,
 * under its lock: an index only when no newer one was written meanwhile,
 * a package only when no file that verifies is in its place already. Then
 * removes the partial downloads of killed clients. Nothing for a cache
 * open for reading only.
 * @return ZV_REPO_OK, ZV_REPO_CACHE, ZV_REPO_MISUSE (no cache open),
 *         ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_commit_cache(zv_repo_client *client);

/* ------------------------------------------------------------------ */
/* Search                                                               */
/* ------------------------------------------------------------------ */

/* One package of an index; the texts belong to the list holding it. */
typedef struct zv_repo_entry {
    char *repo;
    char *name;
    char *version;
    char *description;
    char *origin; /* the URL of the repository listing it */
} zv_repo_entry;

typedef struct zv_repo_entry_list {
    zv_repo_entry *items; /* NULL when count is 0 */
    size_t count;
} zv_repo_entry_list;

/* Every entry of the loaded indexes whose name or description holds
 * `word`, ignoring ASCII case, in origin and index order, into `out`
 * (whose earlier contents are overwritten, not released).
 * @return ZV_REPO_OK, ZV_REPO_MISUSE, ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_search(zv_repo_client *client, const char *word, zv_repo_entry_list *out);

/* Releases the entries and the array (items NULL, count 0), not the list
 * record. NULL is accepted. */
ZV_API void zv_repo_free_entry_list(zv_repo_entry_list *list);

/* ------------------------------------------------------------------ */
/* Plans and packages                                                   */
/* ------------------------------------------------------------------ */

typedef enum zv_repo_step_kind {
    ZV_REPO_STEP_MERGE = 1, /* a package that is not merged */
    ZV_REPO_STEP_UPDATE = 2 /* a newer version of a merged one */
} zv_repo_step_kind;

/* One step of a plan: the package it brings (`repo`, `name`, `version`,
 * its file's `size` in bytes) from the repository `origin`, and for an
 * update the merged version it replaces (`old_version`, NULL for a
 * merge). The texts belong to the plan holding the step. */
typedef struct zv_repo_step {
    int32_t kind; /* zv_repo_step_kind */
    char *repo;
    char *name;
    char *version;
    char *old_version;
    char *origin;
    uint64_t size;
} zv_repo_step;

typedef struct zv_repo_plan {
    zv_repo_step *steps; /* in dependency order where there is one; NULL when count is 0 */
    size_t count;
} zv_repo_plan;

/* Flags of zv_repo_resolve. */
#define ZV_REPO_UPGRADE 0x1u /* also update every package of the istore that has a newer
                                version, but those a rollback holds */

/* Resolves a request against the loaded indexes and what the istore of
 * `scope` and `uid` holds (for a user's istore, the system istore's
 * packages count as merged for dependencies, and are never changed; a
 * name of `names` that only the system istore holds is merged into the
 * user's istore as their own copy): the `count` packages
 * of `names` (each NAME or REPO/NAME, optionally with "=VERSION" or
 * ">=VERSION"; each brought to its highest version that fits; a name no
 * index has gets the nearest names of the indexes in the message) with
 * every missing
 * dependency, and with ZV_REPO_UPGRADE every update. Dependencies ask for
 * at least a version; the highest version wins across origins and, among
 * equal ones, the origin listed first. A package of the istore that a
 * rollback holds (zv_read_holds of zarvane_change.h) stays at its version
 * unless `names` names it: with ZV_REPO_UPGRADE, each held package that
 * has a newer version is said as a warning to the sink ("core/app is held
 * at 1.0.0 since a rollback; name it (zvget app) or release it (zvget
 * --release app) to update it"), and a request that only the holds stand
 * in the way of fails with that line for each. Holds that cannot be read
 * (without root, for a dry run) hold nothing, with a warning. An empty
 * plan means nothing to do. Packages whose records cannot be used are
 * said as warnings to the sink. `plan` is overwritten, not released.
 * @return ZV_REPO_OK, ZV_REPO_ISTORE, ZV_REPO_UNRESOLVABLE, ZV_REPO_MISUSE
 *         (NULL `plan`, or `names` with `count` > 0, a bad scope),
 *         ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_resolve(zv_repo_client *client, int scope, uint32_t uid,
                           const char *const *names, size_t count, unsigned flags,
                           zv_repo_plan *plan);

/* Releases the steps and the array (steps NULL, count 0), not the plan
 * record. NULL is accepted. */
ZV_API void zv_repo_free_plan(zv_repo_plan *plan);

/* Whether one of the `count` request texts of `names` (as
 * zv_repo_resolve takes them) names the package `name` of `repo`, by name
 * and, where the text gives one, repository (a version bound plays no
 * part); false for NULL. A step's package that no name asks for comes as
 * a dependency: a front end merges it with ZV_REASON_DEPENDENCY
 * (zarvane_change.h), so that it goes once nothing needs it any more, and
 * marks a merged package that a name asks for with ZV_REASON_ASKED. */
ZV_API bool zv_repo_request_names(const char *const *names, size_t count, const char *repo,
                                  const char *name);

/* Fetches the package of `step` (a verified cached copy, or a download
 * that is verified and kept at zv_repo_commit_cache) and sets `*fd` to a
 * descriptor open for reading only at its start (see Package files
 * above). `path`, when not NULL, gets the file's place in the cache (a
 * text released with free()), which lasts until the client is closed and,
 * once committed, after it; it is for callers that must name a path.
 * @return ZV_REPO_OK, ZV_REPO_FETCH, ZV_REPO_DAMAGED, ZV_REPO_CACHE,
 *         ZV_REPO_MISUSE (no cache open, a step that names no entry of the
 *         loaded indexes), ZV_REPO_NO_MEMORY; `*fd` is -1 but on
 *         ZV_REPO_OK. */
ZV_API int zv_repo_fetch(zv_repo_client *client, const zv_repo_step *step, int *fd, char **path);

/* ------------------------------------------------------------------ */
/* Writing a repository                                                 */
/* ------------------------------------------------------------------ */

/* Writes a new minisign key pair BASE.pub and BASE.sec (the secret key
 * unencrypted, mode 0600); neither file replaces one that exists.
 * @return ZV_REPO_OK, ZV_REPO_KEY, ZV_REPO_INIT, ZV_REPO_MISUSE,
 *         ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_keygen(const char *base, char **message);

/* What a publication wrote. */
typedef struct zv_repo_publication {
    uint64_t packages; /* entries of the index */
    uint64_t serial;   /* its new serial */
} zv_repo_publication;

/* Publishes into the repository directory `repo_dir` (made, mode 0755,
 * when missing): copies the `count` package files of `packages` into it
 * (each once; one already there byte for byte is passed over), lists
 * them in its index with a serial one higher, valid for `valid_days`
 * days (1 to 3650), and signs the index with the unencrypted minisign
 * secret key file `secret_key`, or, when it is NULL, leaves the index
 * unsigned (a warning to the sink says so). A lock in the directory keeps
 * two publications apart. All or nothing: every package is checked before
 * any is copied, and a publication that fails leaves no package file of
 * its own behind and the index as it was (unless only the signature could
 * not be written). Each package added is said to the sink
 * (ZV_REPO_EVENT_INFO) once the index is written. `out` may be NULL.
 * @return ZV_REPO_OK, ZV_REPO_KEY, ZV_REPO_PACKAGE (the index is left as
 *         it was), ZV_REPO_REPOSITORY, ZV_REPO_INIT, ZV_REPO_MISUSE,
 *         ZV_REPO_NO_MEMORY. */
ZV_API int zv_repo_publish(const char *repo_dir, const char *const *packages, size_t count,
                           const char *secret_key, uint32_t valid_days, zv_repo_sink_fn sink,
                           void *user, zv_repo_publication *out, char **message);

#ifdef __cplusplus
}
#endif

#endif /* ZARVANE_REPO_H */
