/*
 * zarvane_change.h - safe changes of an istore, for every program that
 * links libzarvane.
 *
 * zarvane.h gives the operations (install, remove, a transaction); this
 * layer above it gives the rules that make a change of an istore safe, as
 * the tools apply them: one change handle collects what a command merges,
 * updates and removes, judges all of it at once (file conflicts in the
 * links tree, dependencies with versions, declared conflicts both ways,
 * dependents, downgrades, names given twice) and commits it as one
 * transaction, or changes nothing.
 *
 * Conventions that hold for every function below (and those of zarvane.h):
 *
 *  - Handles. A zv_change is opaque, made by zv_change_open and released
 *    by zv_change_close. A handle is used by one thread at a time; two
 *    handles are independent (two threads may each use their own).
 *  - Problems are data. A rule never prints: every refusal and warning is
 *    a zv_problem record, handed out in a zv_problem_list that the caller
 *    owns and releases with zv_free_problem_list. zv_problem_line gives
 *    the English line the zarvane tools print for it. A call appends its
 *    problems to the list it is given, which starts empty ({NULL, 0}),
 *    so that one list may gather those of several calls.
 *  - Output. Nothing of this layer writes to standard output or standard
 *    error, or touches the process-wide progress callback of
 *    zv_set_progress. What a change says while it works (the verbose
 *    steps, the progress of installation) goes to the handle's own sink,
 *    in the thread that called into the handle, and only there.
 *  - Package files. A package is handed over as a descriptor open for
 *    reading; the handle reads it once, from the descriptor's offset to
 *    its end and through that descriptor only, into a private file of its
 *    own that has no name (in /tmp) before the call returns, and every
 *    check and the installation then read that copy: the caller's file
 *    may change or go afterwards without effect. The descriptor stays the
 *    caller's. No path of a package is ever opened by the library.
 *  - Read budgets. A user owns the tops of their istore's trees and may
 *    plant anything there (sparse files of any apparent size, fake
 *    package directories by the hundred thousand), and a change of the
 *    system istore reads every user's istore. What this layer reads of
 *    one user istore in one call is therefore bounded: at most 64 MiB of
 *    records (a record is read only when it fits in what is left of
 *    them) and 100,000 entries (each name its walks of the store look at,
 *    at the repository, package and version levels, and each record it
 *    opens). No real istore comes near either: 64 MiB of records is some
 *    400,000 installed files, 100,000 entries more than 14,000 packages.
 *    Past either, the walk stops there and the istore counts as
 *    unreadable for the call, with one ZV_PROBLEM_OVER_BUDGET naming it:
 *    a change of the system istore goes on without that istore's
 *    packages, and a change of that istore itself is refused. The system
 *    istore, which only root may write, has no budget.
 *  - Results. Functions return small integers from the enums below, 0
 *    meaning success; each function lists its own.
 */
#ifndef ZARVANE_CHANGE_H
#define ZARVANE_CHANGE_H

#include "zarvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Problems                                                             */
/* ------------------------------------------------------------------ */

typedef enum zv_severity {
    ZV_REFUSAL = 1, /* the change is refused: nothing changes */
    ZV_WARNING = 2, /* said, and the change goes on */
    ZV_ERROR = 3    /* the change is made, but not all of it took effect */
} zv_severity;

/* What a problem is about. The fields of zv_problem that each kind fills
 * are given with it; the others are NULL. */
typedef enum zv_problem_kind {
    /* The package file cannot be used (unreadable, not a package, no
     * usable manifest, members that are not the package's): package =
     * what was named, found = why, path = the member concerned (as the
     * archive names it; the first, when the line names several), or
     * NULL. */
    ZV_PROBLEM_BAD_PACKAGE = 1,
    /* A removal names something that is not a package name: package. */
    ZV_PROBLEM_BAD_NAME = 2,
    /* One name twice in one change: package (the name). */
    ZV_PROBLEM_NAMED_TWICE = 3,
    /* A merge of a name that is merged already: package, other (the
     * merged "repo/name"). */
    ZV_PROBLEM_ALREADY_MERGED = 4,
    /* An update or removal of a name that is not merged: package. */
    ZV_PROBLEM_NOT_MERGED = 5,
    /* An update from another repository than the merged one: package,
     * other (the merged package's repository). */
    ZV_PROBLEM_OTHER_REPOSITORY = 6,
    /* An update to the version that is merged: package. */
    ZV_PROBLEM_SAME_VERSION = 7,
    /* An update to an older version without ZV_CHANGE_DOWNGRADE:
     * package, found (the merged version). */
    ZV_PROBLEM_DOWNGRADE = 8,
    /* Two packages publish the same links-tree paths: package, other,
     * path (the first of them). */
    ZV_PROBLEM_SHARED_PATHS = 9,
    /* A path is a link in one package and a directory in the other:
     * package, other, path. */
    ZV_PROBLEM_LINK_OVER_DIRECTORY = 10,
    /* A dependency that nothing meets after the change: package, other
     * (the name depended on), wanted (the version needed), found (what
     * is there, or NULL). A warning with ZV_CHANGE_NODEPS. */
    ZV_PROBLEM_MISSING_DEPENDENCY = 11,
    /* A declared conflict, either way: package, other. */
    ZV_PROBLEM_CONFLICT = 12,
    /* Merged packages that depend on what the change removes or
     * replaces: package (the change), other (the dependents). A warning
     * with ZV_CHANGE_NODEPS. */
    ZV_PROBLEM_DEPENDENTS = 13,
    /* A system change leaves a user's package without a dependency
     * (always a warning): package (the user's), other, wanted. */
    ZV_PROBLEM_USER_DEPENDENT = 14,
    /* A merged package without a readable record counts as having no
     * dependencies and no conflicts (a warning): package. */
    ZV_PROBLEM_NO_RECORD = 15,
    ZV_PROBLEM_UNREADABLE_RECORD = 16,
    /* The istore cannot be changed: its transaction cannot start, or
     * the change cannot be made or committed: package (when one is
     * concerned), found (why). An installation that failed on a member
     * of its package has that member, as the archive names it, in path,
     * and its line names it and the cause after the result's text
     * ("...: writing the package into the store failed: MEMBER: CAUSE"). */
    ZV_PROBLEM_ISTORE = 17,
    ZV_PROBLEM_INSTALL_FAILED = 18,
    ZV_PROBLEM_REMOVE_FAILED = 19,
    ZV_PROBLEM_COMMIT_FAILED = 20,
    /* Committed, but the links tree is incomplete (ZV_ERROR: the commit
     * succeeded in all else). */
    ZV_PROBLEM_LINKS_INCOMPLETE = 21,
    /* Memory ran out. */
    ZV_PROBLEM_NO_MEMORY = 22,
    /* A user istore holds more than one command reads of it (see Read
     * budgets above): path (its store directory), found (the budget it
     * outgrew: "64 MiB of records" or "100000 entries in its store"). A
     * warning where the command goes on without that istore's packages
     * (a change of the system istore, zv_read_installed); the refusal of
     * a change of that istore itself. */
    ZV_PROBLEM_OVER_BUDGET = 23,
    /* A rollback that cannot be: no change of the istore is kept, the
     * istore is not the one the kept change was made to, or the handle
     * holds other work (`found` says which in words) */
    ZV_PROBLEM_NO_ROLLBACK = 24,
    /* Committed, but the holds of the istore (see Holds below) could not
     * be brought up to date (a warning): found (what is left undone). */
    ZV_PROBLEM_HOLDS = 25
} zv_problem_kind;

/* One refusal or warning. Texts are owned by the list holding it; any
 * text but `line` may be NULL. `package` and `other` are "repo/name
 * version" or "repo/name" labels where a package is known, else the name
 * as given. */
typedef struct zv_problem {
    int32_t kind;     /* zv_problem_kind */
    int32_t severity; /* zv_severity */
    char *package;
    char *other;
    char *path;
    char *wanted;
    char *found;
    char *line;       /* the English line, as zv_problem_line gives it */
} zv_problem;

/* Problems in the order the rules found them. `items` is NULL when
 * `count` is 0. */
typedef struct zv_problem_list {
    zv_problem *items;
    size_t count;
} zv_problem_list;

/* The English line for a problem (without a mark such as "[x] "), as the
 * zarvane tools print it; the problem's own text, valid as long as the
 * problem. Names and paths in it have their bytes below 0x20, 0x7F, "\"
 * and those that are not part of valid UTF-8 written as "\xHH"; the
 * problem's other fields hold them as they are. Never NULL: "" for NULL. */
ZV_API const char *zv_problem_line(const zv_problem *problem);

/* True when the list holds a refusal (ZV_REFUSAL). NULL is an empty
 * list. */
ZV_API bool zv_problems_refuse(const zv_problem_list *list);

/* Releases every problem's texts and the array (items NULL, count 0), not
 * the list record. NULL and an empty list are accepted. */
ZV_API void zv_free_problem_list(zv_problem_list *list);

/* ------------------------------------------------------------------ */
/* The change handle                                                    */
/* ------------------------------------------------------------------ */

typedef struct zv_change zv_change;

/* Flags of zv_change_open. */
#define ZV_CHANGE_DRY_RUN 0x1u   /* plan from the live istore; no lock, no stage */
#define ZV_CHANGE_NODEPS 0x2u    /* unmet dependencies and dependents warn */
#define ZV_CHANGE_DOWNGRADE 0x4u /* an update may go to an older version */
#define ZV_CHANGE_VERBOSE 0x8u   /* send every step to the sink (ZV_EVENT_STEP) */

/* What the sink is told. Steps only with ZV_CHANGE_VERBOSE; progress
 * and its end whenever a sink is set. */
typedef enum zv_event_kind {
    ZV_EVENT_STEP = 1,     /* a step begins: `text` ("Installing repo/a 1.0.0 from F") */
    ZV_EVENT_PROGRESS = 2, /* installation progress: `text` names what ("Installing
                              repo/a 1.0.0"), `progress` is set */
    ZV_EVENT_DONE = 3      /* an installation ended: `text` as its progress named it */
} zv_event_kind;

typedef struct zv_event {
    int32_t kind;                /* zv_event_kind */
    const char *text;            /* valid during the call only */
    const zv_progress *progress; /* ZV_EVENT_PROGRESS only, else NULL */
} zv_event;

/* The handle's sink; `user` is the pointer given with it. It must return
 * and must not call into the same handle. */
typedef void (*zv_change_sink_fn)(const zv_event *event, void *user);

/* Results of the handle's functions. */
typedef enum zv_change_result {
    ZV_CHANGE_OK = 0,
    ZV_CHANGE_REFUSED = 1,     /* problems hold the refusal(s); nothing changed */
    ZV_CHANGE_MISUSE = 2,      /* NULL handle, bad argument, or a call out of order */
    ZV_CHANGE_INCOMPLETE = 3,  /* committed, but the links tree is incomplete */
    ZV_CHANGE_NO_MEMORY = 4
} zv_change_result;

/* What one step of a plan does. */
typedef enum zv_step_kind {
    ZV_STEP_MERGE = 1,
    ZV_STEP_UPDATE = 2,
    ZV_STEP_DOWNGRADE = 3,
    ZV_STEP_REMOVE = 4,
    /* A merged package is given another reason (zv_change_set_reason):
     * now asked for, or now a dependency; `version` and `old_version`
     * are its version. */
    ZV_STEP_ASKED = 5,
    ZV_STEP_AS_DEPENDENCY = 6
} zv_step_kind;

/* One step of the plan: `repo`, `name`, the version it brings
 * (`version`, NULL for a removal) and the one it replaces or removes
 * (`old_version`, NULL for a merge), as version texts. Texts belong to
 * the handle and stay valid until it is closed. */
typedef struct zv_step {
    int32_t kind; /* zv_step_kind */
    const char *repo;
    const char *name;
    const char *version;
    const char *old_version;
} zv_step;

/* Opens a change of one istore: `scope` ZV_SCOPE_USR with the user's
 * `uid`, or ZV_SCOPE_SYS (uid ignored). Nothing is read or locked yet.
 * @return the handle, or NULL for a bad scope or uid (below the user
 *         range for ZV_SCOPE_USR), a flag not listed above, or when
 *         memory runs out. */
ZV_API zv_change *zv_change_open(int scope, uint32_t uid, unsigned flags);

/* Sets the sink (NULL: none, the default). */
ZV_API void zv_change_set_sink(zv_change *change, zv_change_sink_fn fn, void *user);

/* Adds a merge (`update` false) or an update (`update` true) of the
 * package file open at `fd` (see Package files above). `label` names the
 * file in messages ("pkgs/a-1.0.0.tar.gz"); NULL gives "the package".
 * The file is copied, and its manifest and payload read and checked,
 * here; a file that cannot be used, or a name the change holds already,
 * adds a refusal to `problems` (which may be NULL), and the package is
 * not part of the change (the handle is as it was).
 * @return ZV_CHANGE_OK, ZV_CHANGE_REFUSED, ZV_CHANGE_MISUSE (after a plan,
 *         a descriptor that is not open), ZV_CHANGE_NO_MEMORY. */
ZV_API int zv_change_add_package(zv_change *change, bool update, int fd,
                                 const char *label, zv_problem_list *problems);

/* Why a package is merged, as its installed-version record keeps it
 * (beside the record, as a mark of its own; a package merged before the
 * mark was kept counts as asked for). */
typedef enum zv_merge_reason {
    /* A merge is asked for; an update keeps the reason of the version it
     * replaces (what zv_change_add_package gives). */
    ZV_REASON_AS_BEFORE = 0,
    ZV_REASON_ASKED = 1,      /* named by the one who asked for the change */
    ZV_REASON_DEPENDENCY = 2  /* came as a dependency of another package */
} zv_merge_reason;

/* zv_change_add_package with the reason the package is merged for (a
 * zv_merge_reason): a package merged as a dependency is removed by
 * zv_change_add_orphans once nothing merged needs it any more.
 * @return as zv_change_add_package; ZV_CHANGE_MISUSE also for a reason
 *         not listed. */
ZV_API int zv_change_add_package_as(zv_change *change, bool update, int fd,
                                    const char *label, int reason,
                                    zv_problem_list *problems);

/* Gives the merged package `name` (in every repository that holds it)
 * the reason `reason` (ZV_REASON_ASKED or ZV_REASON_DEPENDENCY) without
 * changing it, as a package the change merges or updates gets it from
 * zv_change_add_package_as: "zvget NAME" of a package that came as a
 * dependency makes it one asked for. A name the change merges or updates
 * takes the reason instead; a name that is not merged is passed over, and
 * so is a package that has the reason already. Each package whose reason
 * changes is a step of the plan (ZV_STEP_ASKED, ZV_STEP_AS_DEPENDENCY);
 * a plan with no step at all commits nothing.
 * @return ZV_CHANGE_OK, ZV_CHANGE_REFUSED (not a package name, or with a
 *         rollback), ZV_CHANGE_MISUSE (NULL, a reason not listed, after a
 *         plan),
 *         ZV_CHANGE_NO_MEMORY. */
ZV_API int zv_change_set_reason(zv_change *change, const char *name, int reason,
                                zv_problem_list *problems);

/* Adds the removal of the orphans: the packages of the istore merged as
 * dependencies (ZV_REASON_DEPENDENCY) that no package asked for needs any
 * more, directly or through other dependencies, by name (a dependency
 * met by a package of that name keeps it, whatever its version). Which
 * they are is decided by zv_change_plan from the installed set it judges
 * (under the lock for a real run), each a removal from its one
 * repository, judged like any removal; a plan that finds none holds with
 * no step. A user's packages never keep the system istore's: removing
 * those warns as every system removal does (ZV_PROBLEM_USER_DEPENDENT).
 * @return ZV_CHANGE_OK, ZV_CHANGE_REFUSED (added twice, or with a
 *         rollback), ZV_CHANGE_MISUSE (NULL, after a plan),
 *         ZV_CHANGE_NO_MEMORY. */
ZV_API int zv_change_add_orphans(zv_change *change, zv_problem_list *problems);

/* Adds the removal of the merged package `name` (from every repository
 * that holds it). A refused name is not part of the change.
 * @return ZV_CHANGE_OK, ZV_CHANGE_REFUSED (not a package name, or one
 *         the change holds already), ZV_CHANGE_MISUSE (NULL, after a
 *         plan), ZV_CHANGE_NO_MEMORY. */
ZV_API int zv_change_add_removal(zv_change *change, const char *name,
                                 zv_problem_list *problems);

/* Adds the rollback of the istore's last committed change: every package
 * that change merged, updated or removed goes back to what the istore
 * held before it (a removed one comes back from what the commit kept of
 * it). It is judged and committed like any change, its steps tell what
 * happens to each package (a step that undoes an update is an update or
 * a downgrade to the version before), and it is recorded as a change of
 * its own: rolling back twice puts the change back. Only the last change
 * can be rolled back, and only while the istore is the one it was made to
 * (zvstore -x, -n, -r and zv_forget_changes drop what was kept). Once
 * committed, what it merges back or updates back is held (see Holds
 * below). A handle that holds a rollback holds nothing else. Needs root:
 * what is kept is root's alone.
 * @return ZV_CHANGE_OK, ZV_CHANGE_REFUSED (ZV_PROBLEM_NO_ROLLBACK),
 *         ZV_CHANGE_MISUSE (after a plan), ZV_CHANGE_NO_MEMORY. */
ZV_API int zv_change_add_rollback(zv_change *change, zv_problem_list *problems);

/* Drops what the istore keeps of its last committed change (the files of
 * the packages it removed or replaced among them), so that it can no
 * longer be rolled back; its history stays. Needs root.
 * @return 0, or -1 when something could not be removed. */
ZV_API int zv_forget_changes(int scope, uint32_t uid);

/* ------------------------------------------------------------------ */
/* Holds                                                                */
/* ------------------------------------------------------------------ */

/* A rollback that commits holds what it took back: each package it merges
 * back or updates back is held at the version it brings, and an upgrade
 * by a repository client (ZV_REPO_UPGRADE of zarvane_repo.h) leaves a held
 * package where it is, and says so. A hold ends when a later change that
 * commits merges, updates or removes the package (a rollback holds what
 * it brings back in its turn and ends the holds of what it removes), when
 * it is released (zv_release_holds), or with the istore (zvstore -x, -n
 * and -r drop its holds). A hold whose version is not the merged one, as
 * after a change made beneath this layer with zarvane.h alone, holds
 * nothing. Holds are root's: they lie in the lock directory, which no user
 * may reach, so that no user reads, forges or drops any istore's holds,
 * their own included. */

/* One hold; texts are owned by the list holding it. */
typedef struct zv_hold {
    char *repo;
    char *name;
    char *version; /* the version held, as a manifest writes it */
} zv_hold;

typedef struct zv_hold_list {
    zv_hold *items; /* NULL when count is 0 */
    size_t count;
} zv_hold_list;

/* Results of the hold functions. */
typedef enum zv_hold_result {
    ZV_HOLD_OK = 0,
    ZV_HOLD_MISUSE = 1,    /* NULL where a list or names are needed, a NULL name,
                              an unknown scope, a uid below the user range */
    ZV_HOLD_DENIED = 2,    /* this process may not reach the holds: it is not root */
    ZV_HOLD_DAMAGED = 3,   /* the holds cannot be read: not a regular file, larger
                              than 1 MiB, or a line that is no hold */
    ZV_HOLD_BUSY = 4,      /* a transaction of the istore is under way */
    ZV_HOLD_FAILED = 5,    /* the holds could not be written: none was released */
    ZV_HOLD_NO_MEMORY = 6
} zv_hold_result;

/* The holds of the istore of `scope` and `uid` (ZV_SCOPE_SYS: uid
 * ignored), in the order they were made, into `out` (whose earlier
 * contents are overwritten, not released). An istore without holds, or
 * one that does not exist, gives an empty list. Takes no lock.
 * @return ZV_HOLD_OK, ZV_HOLD_MISUSE, ZV_HOLD_DENIED, ZV_HOLD_DAMAGED,
 *         ZV_HOLD_NO_MEMORY; `out` is empty but on ZV_HOLD_OK. */
ZV_API int zv_read_holds(int scope, uint32_t uid, zv_hold_list *out);

/* Releases the holds and the array (items NULL, count 0), not the list
 * record. NULL is accepted. */
ZV_API void zv_free_hold_list(zv_hold_list *list);

/* Releases the holds of the `count` package names of `names` (a name
 * releases its holds in every repository) in the istore of `scope` and
 * `uid`, under the istore's lock, all at once. A name that is not held is
 * passed over. `released`, when not NULL, gets the holds that ended
 * (overwritten, not released; empty but on ZV_HOLD_OK). Needs root.
 * @return ZV_HOLD_OK, ZV_HOLD_MISUSE (also `names` NULL with `count` > 0),
 *         ZV_HOLD_DENIED, ZV_HOLD_DAMAGED, ZV_HOLD_BUSY, ZV_HOLD_FAILED,
 *         ZV_HOLD_NO_MEMORY; but on ZV_HOLD_OK, every hold stays. */
ZV_API int zv_release_holds(int scope, uint32_t uid, const char *const *names, size_t count,
                            zv_hold_list *released);

/* Judges everything added, as a whole, against the istore: without
 * ZV_CHANGE_DRY_RUN it takes the istore's lock and makes the stage first,
 * and keeps both until zv_change_commit or zv_change_close. Every refusal
 * and warning goes to `problems` (which the caller releases). May be
 * called once per handle.
 * @return ZV_CHANGE_OK (the plan holds, warnings at most),
 *         ZV_CHANGE_REFUSED (nothing changed, the lock is released),
 *         ZV_CHANGE_MISUSE, ZV_CHANGE_NO_MEMORY. */
ZV_API int zv_change_plan(zv_change *change, zv_problem_list *problems);

/* The steps of a plan that held, in the order they were added; 0 before a
 * plan or after a refused one. */
ZV_API size_t zv_change_step_count(const zv_change *change);
/* Step `i` (below zv_change_step_count) into `step`; false otherwise. */
ZV_API bool zv_change_step_at(const zv_change *change, size_t i, zv_step *step);

/* Makes the planned change in the stage and commits it as one
 * transaction; on any failure the stage is thrown away and the istore is
 * as it was. Once committed, the istore's holds follow the change (see
 * Holds above), before the lock is released; holds that cannot be
 * written add a ZV_PROBLEM_HOLDS warning. Not for a dry run.
 * @return ZV_CHANGE_OK, ZV_CHANGE_REFUSED (nothing changed; the problem
 *         says why), ZV_CHANGE_INCOMPLETE (committed; run zvstore -s or
 *         zv_relink_store to complete the links), ZV_CHANGE_MISUSE (no
 *         plan that held, a dry run, committed already),
 *         ZV_CHANGE_NO_MEMORY. */
ZV_API int zv_change_commit(zv_change *change, zv_problem_list *problems);

/* Aborts what is not committed (the stage is thrown away, the lock
 * released) and releases the handle. NULL is accepted. */
ZV_API void zv_change_close(zv_change *change);

/* ------------------------------------------------------------------ */
/* What is merged                                                       */
/* ------------------------------------------------------------------ */

/* One merged package, from its installed-version record: version,
 * dependencies and conflicts (lists ended by a NULL name, never NULL).
 * `in_system` is true for a package of the system istore listed with a
 * user's. A package without a usable record has empty lists and the
 * version its version directory is named by. */
typedef struct zv_installed {
    char *repo;
    char *name;
    zv_semver version;
    zv_dep *deps;
    zv_dep *confs;
    bool in_system;
} zv_installed;

typedef struct zv_installed_list {
    zv_installed *items;
    size_t count;
} zv_installed_list;

/* Every package merged in the istore of `scope` and `uid` and, for a user
 * istore, also those of the system istore (in_system true, after the
 * user's), as the rules of a change see them, each istore's by repository
 * and then name.
 * `out`'s earlier contents are overwritten, not released. Records lie in
 * trees their users may write: they are read as outside input, and a
 * package whose record cannot be used adds a warning to `problems` (may
 * be NULL). The user istore is read within the read budget (see Read
 * budgets above: 64 MiB of records and 100,000 entries in this call); the
 * system istore has none. Takes no lock: a transaction may be under way
 * meanwhile.
 * @return 0 read (an istore that does not exist is empty); 1 bad argument
 *         (NULL `out`, an unknown scope, a uid below the user range for
 *         ZV_SCOPE_USR; `out` untouched); 4 memory ran out (`out` holds
 *         nothing to release); 5 the user istore outgrew the read budget:
 *         it counts as unreadable, `out` holds the system istore's
 *         packages alone (to be released as on 0), and `problems` one
 *         ZV_PROBLEM_OVER_BUDGET warning in place of any about the user
 *         istore's records. */
ZV_API int zv_read_installed(int scope, uint32_t uid, zv_installed_list *out,
                             zv_problem_list *problems);

/* Releases the packages and the array (items NULL, count 0), not the
 * list record. NULL is accepted. */
ZV_API void zv_free_installed_list(zv_installed_list *list);

/* ------------------------------------------------------------------ */
/* The version order                                                    */
/* ------------------------------------------------------------------ */

/* Compares two versions in the one order every rule, the index and the
 * repository client use: the three numbers first; a prerelease below the
 * same numbers without one; prereleases by their dot-separated
 * identifiers, one of digits only numerically and below any other, others
 * in byte order, and a shorter list of equal identifiers below a longer
 * one; build metadata ("+...") takes no part. NULL is misuse and compares
 * equal. @return <0, 0 or >0 as `a` is lower, equal or higher. */
ZV_API int zv_compare_versions(const zv_semver *a, const zv_semver *b);

#ifdef __cplusplus
}
#endif

#endif
