/*
 * zarvane_check.h - the checks of an istore's contents, for every program
 * that links libzarvane.
 *
 * zarvane.h gives the operations; this layer gives two checks that a
 * program run by root needs before it trusts what users control: the
 * verification of a merged package against its installed-version record
 * (zvquery -k), and the restore of a user's istore from a backup that is
 * read through and refused unless it is whole and of that user (zvstore
 * -r), or of the system istore from one of its own (zvsys -r).
 *
 * Conventions that hold for every function below (and those of zarvane.h):
 *
 *  - Ownership. Records the library fills (zv_verification) are the
 *    caller's and released with their zv_free_* function, which releases
 *    the contents, never the record. A message handed out through a
 *    `char **message` is a heap string the caller releases with free().
 *    A zv_restore handle is made by zv_restore_begin and released by
 *    zv_restore_end.
 *  - Problems are data. A check never prints: what it finds is a record
 *    (a zv_difference) or a result with a message, each with the English
 *    text that the zarvane tools print for it (without a mark such as
 *    "[x] "). Nothing of this layer writes to standard output or standard
 *    error, or touches the process-wide progress callback of
 *    zv_set_progress: what a restore says while it works goes to the sink
 *    given to that call, in the calling thread, and only there.
 *  - Outside input. Stores, links trees and backups are read as input that
 *    their users control: no symbolic link in them is followed, no file is
 *    opened that could block, and nothing is read or written outside the
 *    istore concerned.
 *  - Backups. A backup is handed over as a descriptor open for reading,
 *    which stays the caller's; no path of a backup is opened by the
 *    library.
 *  - Threads. A restore inflates the backup on workers as
 *    zv_restore_istore does; they block every signal and are joined
 *    before the call returns.
 *  - Results. Functions return small integers from the enums below, 0
 *    meaning success; each function lists its own. No exception leaves
 *    the library.
 */
#ifndef ZARVANE_CHECK_H
#define ZARVANE_CHECK_H

#include "zarvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Verification of merged packages                                      */
/* ------------------------------------------------------------------ */

/* How a file differs from its record. The fields of zv_difference that
 * each kind fills are given with it; the others are NULL (error 0). */
typedef enum zv_difference_kind {
    /* The version directory cannot be opened; nothing below it is
     * looked at: path (the version directory). */
    ZV_DIFF_NO_VERSION_DIR = 1,
    /* The recorded entry is not there: path. */
    ZV_DIFF_MISSING = 2,
    /* The entry cannot be examined (permission denied, ...): path,
     * error. */
    ZV_DIFF_UNREADABLE = 3,
    /* A directory on the entry's path is gone, or is now a symbolic link
     * or a file: path. */
    ZV_DIFF_PATH_CHANGED = 4,
    /* Another type of entry stands there: path, wanted and found ("file",
     * "directory", "symbolic link", "FIFO", "socket", "device",
     * "unknown"). */
    ZV_DIFF_TYPE = 5,
    /* The file was a regular file when examined and is none when opened:
     * path. */
    ZV_DIFF_NOT_REGULAR = 6,
    /* A recorded symbolic link has another target: path, wanted and
     * found (the target texts). */
    ZV_DIFF_TARGET = 7,
    /* Other permission bits: path, wanted and found ("0755"). */
    ZV_DIFF_MODE = 8,
    /* A regular file of another size: path, wanted and found (bytes, in
     * decimal). */
    ZV_DIFF_SIZE = 9,
    /* A regular file of the recorded size with other content: path. */
    ZV_DIFF_CONTENT = 10,
    /* A regular file whose content cannot be read: path, error. */
    ZV_DIFF_UNREADABLE_CONTENT = 11,
    /* The links-tree entry of a published file is not there: path (the
     * link). */
    ZV_DIFF_LINK_MISSING = 12,
    /* Something other than a symbolic link stands at the link's place:
     * path (the link). */
    ZV_DIFF_NOT_A_LINK = 13,
    /* The link points neither at the file nor at another package's file
     * of the store (one that took the path over): path (the link), found
     * (its target). */
    ZV_DIFF_LINK_ELSEWHERE = 14
} zv_difference_kind;

/* One difference. Texts are owned by the record holding it. */
typedef struct zv_difference {
    int32_t kind;  /* zv_difference_kind */
    int32_t error; /* the errno value of the unreadable kinds, else 0 */
    char *path;    /* in the store, or in the links tree for the link kinds */
    char *wanted;  /* what the record holds, or NULL */
    char *found;   /* what is there, or NULL */
    char *detail;  /* the English text after the path, as zv_difference_detail gives it */
    char *line;    /* "PATH: DETAIL", as zv_difference_line gives it */
} zv_difference;

/* What a verification found. `version` is the recorded version text
 * ("1.2.3-rc1"), NULL when no record was read. `items` is NULL when
 * `count` is 0. `message` is the English line of a result that read no
 * record, else NULL. */
typedef struct zv_verification {
    char *version;
    zv_difference *items;
    size_t count;
    char *message;
} zv_verification;

/* Results of zv_verify_package. */
typedef enum zv_verify_result {
    ZV_VERIFY_INTACT = 0,       /* every file is as recorded */
    ZV_VERIFY_DIFFERS = 1,      /* items hold the differences */
    ZV_VERIFY_NOT_MERGED = 2,   /* the package is not in the store */
    ZV_VERIFY_NO_RECORD = 3,    /* merged before records were kept */
    ZV_VERIFY_BAD_RECORD = 4,   /* the record cannot be read, or is malformed */
    ZV_VERIFY_OTHER_RECORD = 5, /* the record names another package */
    ZV_VERIFY_MISUSE = 6,       /* NULL argument */
    ZV_VERIFY_NO_MEMORY = 7
} zv_verify_result;

/* Compares the files of the merged package store/REPO/NAME of `ctx` (a
 * live context) with its installed-version record (zv_read_record): each
 * recorded entry below the version directory (type, mode, size, content
 * by SHA-256, link target) and, for a published file or link, its entry
 * in the links tree. Every path is resolved below the version directory
 * or the links tree without following a symbolic link, and a file is
 * hashed only when it is a regular file, opened without following a link
 * or blocking. `out`'s earlier contents are overwritten, not released.
 * @return ZV_VERIFY_INTACT or ZV_VERIFY_DIFFERS (version and items set);
 *         ZV_VERIFY_NOT_MERGED, ZV_VERIFY_NO_RECORD, ZV_VERIFY_BAD_RECORD
 *         or ZV_VERIFY_OTHER_RECORD (message set); ZV_VERIFY_MISUSE or
 *         ZV_VERIFY_NO_MEMORY (`out` holds nothing to release, but may be
 *         released). */
ZV_API int zv_verify_package(const zv_context *ctx, const char *repo,
                             const char *name, zv_verification *out);

/* The English text of a difference after its path ("size changed
 * (recorded 5, found 2)"); a target text in it has its bytes below 0x20,
 * 0x7F, "\" and those that are not part of valid UTF-8 written as
 * "\xHH". Never NULL for a difference this
 * library made; valid as long as the difference. */
ZV_API const char *zv_difference_detail(const zv_difference *difference);

/* The line zvquery -k prints for a difference: the path (its bytes below
 * 0x20, 0x7F, "\" and those that are not part of valid UTF-8 as "\xHH"),
 * ": " and the detail. Never NULL for a
 * difference this library made; valid as long as the difference. */
ZV_API const char *zv_difference_line(const zv_difference *difference);

/* The aspect a kind of difference is about, one word: "missing" (the
 * version directory, an entry, an entry that cannot be examined), "type",
 * "mode", "size", "content" (also content that cannot be read), "target"
 * or "link" (the links-tree kinds); NULL for an unknown kind. Static
 * text. */
ZV_API const char *zv_difference_aspect(int32_t kind);

/* Releases the version, every difference, the array and the message
 * (all NULL, count 0 afterwards), not the record. NULL is accepted. */
ZV_API void zv_free_verification(zv_verification *verification);

/* ------------------------------------------------------------------ */
/* The checked restore of a user's istore                               */
/* ------------------------------------------------------------------ */

/* What a restore tells its sink. */
typedef enum zv_restore_event_kind {
    ZV_RESTORE_EVENT_STEP = 1,     /* a step begins: `text` ("Reading the backup F through") */
    ZV_RESTORE_EVENT_PROGRESS = 2, /* unpacking progress: `text` names what, `progress` is set */
    ZV_RESTORE_EVENT_DONE = 3,     /* the unpacking ended: `text` as in its progress */
    ZV_RESTORE_EVENT_WARNING = 4   /* said, and the restore goes on: `text` (zv_restore_system) */
} zv_restore_event_kind;

typedef struct zv_restore_event {
    int32_t kind;                /* zv_restore_event_kind */
    const char *text;            /* valid during the call only */
    const zv_progress *progress; /* ZV_RESTORE_EVENT_PROGRESS only, else NULL */
} zv_restore_event;

/* A restore's sink; `user` is the pointer given with it. It must return
 * and must not start another restore, backup or installation. */
typedef void (*zv_restore_sink_fn)(const zv_restore_event *event, void *user);

/* Results of the checked restore (the results of zv_restore_istore are
 * another family, zv_restore_result of zarvane_results.h). */
typedef enum zv_checked_restore_result {
    ZV_CHECKED_RESTORE_OK = 0,
    /* NULL, a uid below 1000, a bad descriptor, a call out of order */
    ZV_CHECKED_RESTORE_MISUSE = 1,
    /* the directories the trees go in cannot be made */
    ZV_CHECKED_RESTORE_NO_WAYS_IN = 2,
    /* the istore's lock was not obtained */
    ZV_CHECKED_RESTORE_NOT_LOCKED = 3,
    /* the istore exists (or a commit of it is pending) */
    ZV_CHECKED_RESTORE_EXISTS = 4,
    /* the descriptor is not a regular file */
    ZV_CHECKED_RESTORE_NOT_REGULAR = 5,
    /* not a whole backup of the uid; nothing was changed */
    ZV_CHECKED_RESTORE_REFUSED = 6,
    /* the restore failed; nothing was changed */
    ZV_CHECKED_RESTORE_FAILED = 7,
    /* restored and in use, but files or links of the store could not be
     * linked (the message names the first) */
    ZV_CHECKED_RESTORE_INCOMPLETE = 8,
    ZV_CHECKED_RESTORE_NO_MEMORY = 9
} zv_checked_restore_result;

typedef struct zv_restore zv_restore;

/* Prepares the restore of the istore of `uid` (1000 or above): makes the
 * directories its trees go in where missing (as zv_init_user needs them),
 * takes the istore's lock with zv_lock_live_context (recovering a commit
 * that a crash interrupted), sweeps away what restores of the uid cut
 * short left behind (as zv_restore_sweep), and refuses an istore that
 * exists. On
 * ZV_CHECKED_RESTORE_OK `*out` is the handle, which holds the lock until
 * zv_restore_end; otherwise `*out` is NULL and nothing is held.
 * `message`, when not NULL, receives the English line of every result
 * but ZV_CHECKED_RESTORE_OK and ZV_CHECKED_RESTORE_MISUSE (NULL when memory runs out).
 * @return ZV_CHECKED_RESTORE_OK, _MISUSE, _NO_WAYS_IN, _NOT_LOCKED, _EXISTS,
 *         _FAILED (the sweep could not remove a leftover) or _NO_MEMORY. */
ZV_API int zv_restore_begin(uint32_t uid, zv_restore **out, char **message);

/* Restores the istore of the handle from the backup open at `fd` (a
 * regular file; see Backups above), named `label` in messages ("the
 * backup" when NULL). The backup is read once, from its start through the
 * descriptor (whose offset does not move), and unpacked as it is read
 * into a private directory of root's in /zarvane/usr, which is removed
 * afterwards. Each member is judged before it is written, and the backup
 * is refused unless it is whole and holds only what a backup of this uid
 * holds (directories, regular files of at most 16 TiB and symbolic links
 * below "<uid>/index", "<uid>/store" and "<uid>/links", each of the three
 * there): whatever the file's owner changes in it meanwhile, what is
 * restored is what was read and judged. A refusal names the member and
 * why, as does a member that cannot be written. In the private directory
 * the backup's links tree is dropped, the index rebuilt and the links
 * tree made anew from the store (a file or link of the store at whose
 * link path another version needs a directory is left unlinked), every
 * index file and link is given to the uid (index files 0600) and the
 * trees too (0700). Only then are the trees moved into place by renames,
 * the index last: until the index's rename every tool finds no istore,
 * and from it the istore is whole. Where the process dies before that
 * rename, the next restore, zv_restore_sweep or zvstore -n, -x, -s or -b
 * of the uid takes back the trees it had moved. Steps and the unpacking's
 * progress go to `sink` (may be NULL). May be called once per handle.
 * `message`, when not NULL, receives the English line of every result
 * but ZV_CHECKED_RESTORE_MISUSE (NULL when memory runs out), the success
 * included ("Restored the istore of uid 1000 from F").
 * @return ZV_CHECKED_RESTORE_OK; _INCOMPLETE (restored, and the message
 *         names the first entry of the store left unlinked); _MISUSE,
 *         _NOT_REGULAR, _REFUSED, _FAILED or _NO_MEMORY (nothing of the
 *         istore is there). */
ZV_API int zv_restore_run(zv_restore *restore, int fd, const char *label,
                          zv_restore_sink_fn sink, void *user,
                          char **message);

/* Releases the lock and the handle. NULL is accepted. */
ZV_API void zv_restore_end(zv_restore *restore);

/* zv_restore_begin, zv_restore_run and zv_restore_end in one call; the
 * result and message are those of the step that ended it.
 * @return the results of zv_restore_begin and zv_restore_run. */
ZV_API int zv_restore_checked(uint32_t uid, int fd, const char *label,
                              zv_restore_sink_fn sink, void *user,
                              char **message);

/* Takes the istore's lock (as zv_restore_begin) and removes what
 * restores of the istore of `uid` (1000 or above) that were cut short
 * left behind: their private directories in /zarvane/usr, and first the
 * store and links trees that a restore killed before its index's rename
 * had moved into place, so that the istore is absent again; an istore
 * whose index was moved stays, restored. Nothing of another uid is
 * touched. `message`, when not NULL, receives the English line of every
 * result but ZV_CHECKED_RESTORE_MISUSE, and on ZV_CHECKED_RESTORE_OK a
 * line saying what was removed ("Removed 2 private directories that
 * restores of uid 1000 cut short left behind"), or NULL when nothing was
 * there.
 * @return ZV_CHECKED_RESTORE_OK, _MISUSE (a uid below 1000), _NOT_LOCKED,
 *         _FAILED (a leftover could not be removed or taken back; it
 *         stays for a later sweep) or _NO_MEMORY. */
ZV_API int zv_restore_sweep(uint32_t uid, char **message);

/* ------------------------------------------------------------------ */
/* The checked restore of the system istore                             */
/* ------------------------------------------------------------------ */

/* Replaces the system istore (which must exist; zvsys prepares it) with
 * the backup open at `fd` (a regular file; see Backups above) that
 * zv_backup_system made, named `label` in messages ("the backup" when
 * NULL), in one transaction of the system istore: its lock is taken and
 * its stage made (what the spare vouched for is dropped first), the
 * backup is read once and judged as zv_restore_run judges a user's
 * (whole, not damaged, no name with "." or "..", only directories,
 * regular files and symbolic links), but with its members named relative
 * to /zarvane/sys: "index", "store", "links" and what lies below them.
 * It is unpacked into a private directory of root's in the stage; the
 * stage's index and store trees are replaced by the backup's, its index
 * files given the mode of today's (root's, 0644), the index rebuilt, and
 * the commit relinks the whole store: until it the live istore is as it
 * was, from it the backup's, and a failure or a kill before it leaves the
 * system istore as it was (the next transaction throws the stage away).
 * Before the commit, each package of a user istore that the restore
 * leaves without a dependency (a system package it removes, or takes to a
 * version too low) is said to the sink as a ZV_RESTORE_EVENT_WARNING
 * whose text names the package, the uid and the dependency; it never
 * refuses. Steps and the unpacking's progress go to `sink` (may be NULL),
 * in the calling thread. `message`, when not NULL, receives the English
 * line of every result but ZV_CHECKED_RESTORE_MISUSE (NULL when memory
 * runs out), the success included ("Restored the system istore from F").
 * @return ZV_CHECKED_RESTORE_OK; _INCOMPLETE (restored, but the links
 *         tree is incomplete: zv_relink_store completes it); _MISUSE (a
 *         bad descriptor); _NOT_LOCKED (the transaction cannot start:
 *         the lock is held, or there is no system istore); _NOT_REGULAR,
 *         _REFUSED, _FAILED or _NO_MEMORY (the system istore is as it
 *         was). */
ZV_API int zv_restore_system(int fd, const char *label, zv_restore_sink_fn sink, void *user,
                             char **message);

#ifdef __cplusplus
}
#endif

#endif /* ZARVANE_CHECK_H */
