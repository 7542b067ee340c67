/*
 * zarvane.h - the public interface of libzarvane.
 *
 * libzarvane keeps installed packages in istores under the fixed root
 * "/zarvane": one for the system and one per user (uid 1000 and above).
 * An istore is three trees: an index directory of timestamped text index
 * files with a `current` link, a store of unpacked packages
 * (store/REPO/NAME/NAME-MAJOR.MINOR.PATCH), and a links tree of symbolic
 * links that publishes every installed file.
 *
 * Conventions that hold for every function below:
 *
 *  - Ownership. The caller owns every record it passes in (a zv_context
 *    included: it holds its paths inline and needs no teardown). Functions
 *    that allocate hand the memory to the caller: records are released
 *    with the matching zv_free_* function, which releases the record's
 *    contents, never the record itself; single strings are released with
 *    free() (or zv_free_path for the path helpers). The exported data
 *    (zv_root and its siblings, empty, null_dep, null_conf) belongs to the
 *    library and is never released.
 *  - Paths and buffers. Paths are built in fixed buffers of 4096 bytes;
 *    a longer path is cut at the buffer's end, never rejected, with one
 *    exception: a package member whose path in the store would not fit
 *    is refused (zv_install_pkg), since two members cut to one name
 *    would become one file.
 *  - Results. Results are small integers with a table per operation, 0
 *    meaning success; they are listed with each function. Path builders
 *    return a new string or NULL; the exists checks return a truth value.
 *  - Output. Most operations print nothing. Those that print use
 *    lg_printf on standard output; system call failures of lg_log,
 *    join_with_cwd and zv_mkdir go to standard error in perror form.
 *  - Booleans are C bool (one byte: any non-zero value is true); uids are
 *    uint32_t. No function throws or keeps state between calls, except the
 *    progress callback of zv_set_progress. Nothing is rolled back outside
 *    a transaction.
 *  - Threads. A function may use worker threads for its own work (the
 *    backup compresses on every core, installation and restore inflate on
 *    them, a transaction's mirror and tree removals split the trees among
 *    them); they live inside that call only, are joined before it returns,
 *    block every signal, and touch nothing of the caller's but the
 *    arguments. How many follows the cores the calling thread may run on
 *    (never more than 16); a caller pinned to one core gets the work done
 *    on its own thread alone. No other function starts a thread.
 *  - Progress. Installation, backup and restore report their progress to
 *    the callback a program sets with zv_set_progress, in the caller's
 *    thread, while they run; with none set (the default) they report
 *    nothing and behave as if the callback did not exist.
 *  - Owners and modes. Every mode below is given exactly, on the new
 *    descriptor, whatever the process umask. The ways in ("/zarvane",
 *    "/zarvane/usr", "/zarvane/sys", "/zarvane/usr/index",
 *    "/zarvane/usr/store", "/zarvane/usr/links") are root's, 0755, also
 *    when a chain of directories makes them on its way; the system
 *    istore's index, store and links are root's, 0755, and its index files
 *    0644, so every user may run and query what it holds. A user's live
 *    index, store and links directories ("/zarvane/usr/<tree>/<uid>") are
 *    the uid's, 0700, before and after every commit and relink; that level
 *    alone keeps a user's istore private, and a user's index files are the
 *    uid's, 0600. Repository, package and version directories, missing
 *    parents of payload files and the directories of a links tree are
 *    root's, 0755; payload files and directories keep their archive mode
 *    masked with 0755. The links of a links tree and the `current` links
 *    are the istore uid's. The lock, stage, old and spare parents
 *    ("/zarvane/usr/lock", "/zarvane/usr/stage", "/zarvane/usr/old",
 *    "/zarvane/usr/spare", "/zarvane/sys/stage", "/zarvane/sys/old",
 *    "/zarvane/sys/spare") and a user's spare directory
 *    ("/zarvane/usr/spare/<uid>") are root's, 0700; a stage directory is
 *    the uid's, 0700, and the trees in it are root's, 0700, until the
 *    commit gives them the owner and mode of live trees; the trees of a
 *    spare are root's, 0700.
 *  - The spare. A commit keeps the trees it replaces, brought up to date,
 *    as the istore's spare, and its journal (beside the lock file) lets
 *    the next start take them as its stage in place of a mirror: the
 *    start checks, with one statx call for each of the six trees, that no
 *    tree changed since (a user can change only the tops of their own
 *    trees). Every function that changes live trees outside a
 *    transaction (installation and removal, zv_rebuild_index and
 *    zv_relink_store on a live context, zv_init_user, zv_delete_user,
 *    zv_init_sys, a recovery) drops the spare first, and the next start
 *    mirrors; a program that changes live trees in any other way calls
 *    zv_drop_spare before. A root's hand edits deep inside a tree are
 *    beyond the check: drop the spare after them (zvstore -s does).
 *  - Links in a store. A user owns their store and may plant symbolic
 *    links in it; the walks of a store (index rebuild, relink, lookup,
 *    removal) follow none at any level, and a package's own links are
 *    published, never followed.
 */
#ifndef ZARVANE_H
#define ZARVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(ZV_BUILDING_LIBRARY)
#define ZV_API __attribute__((visibility("default")))
#else
#define ZV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Records                                                              */
/* ------------------------------------------------------------------ */

/* A version. `prerelease` is the text after the first "-" of the version
 * text (owned heap text), or NULL when there was none. */
typedef struct zv_semver {
    int32_t major;
    int32_t minor;
    int32_t patch;
    char *prerelease;
} zv_semver;

/* One entry of a dependency or conflict list. A list is an array ended by
 * one entry whose `name` is NULL (and whose other fields are zero). */
typedef struct zv_dep {
    char *name;
    zv_semver version;
} zv_dep;

/* A package. Every text may be NULL. `deps` and `confs` are NULL when the
 * package has no such list at all (distinct from a list holding only the
 * terminating entry). The record owns all of its texts and lists. */
typedef struct zv_pkg {
    char *name;
    zv_semver version;
    char *desc;
    char *maint;
    char *copyright;
    char *repo;
    zv_dep *deps;
    zv_dep *confs;
} zv_pkg;

/* A directory and the mode used to create it. In the exported layout
 * constants `path` points at fixed text; in records made by the path
 * helpers it is a heap copy released with zv_free_dir. */
typedef struct zv_dir {
    char *path;
    int mode;
} zv_dir;

/* The istore a store operation works on. `index`, `store` and `links`
 * always name the three trees of one istore, all live (staged 0) or all in
 * the stage (staged 1). `lock_fd` is the lock file's descriptor while a
 * stage context holds the istore's lock, -1 otherwise. */
typedef struct zv_context {
    uint32_t uid;
    char root[4096];
    char index[4096];
    char store[4096];
    char links[4096];
    int32_t staged;
    int32_t scope;
    int32_t lock_fd;
} zv_context;

/* One package line of an index file; each text is owned by the record. */
typedef struct zv_index_entry {
    char *repo;
    char *name;
    char *version;
} zv_index_entry;

/* A parsed index file. `uid` and `listed` are -1 when no such setting was
 * read. `entries` is NULL when `count` is 0. */
typedef struct zv_index {
    int32_t uid;
    int32_t listed;
    zv_index_entry *entries;
    size_t count;
} zv_index;

/* Repository names, in store listing order; `repos` is NULL when `count`
 * is 0. Owned by the caller, released with zv_free_repo_list. */
typedef struct zv_repo_list {
    char **repos;
    size_t count;
} zv_repo_list;

/* One payload entry of an installed version, as installation wrote it.
 * `type` is 'd' (directory), 'f' (regular file) or 'l' (symbolic link);
 * `mode` holds the permission bits; `size` is the content's size in bytes,
 * or the length of the target text of a link (0 for a directory);
 * `sha256` is the content's digest in 64 lowercase hex digits ("" unless
 * 'f'); `path` is below the version directory, without a leading "/";
 * `target` is the link's target text (NULL unless 'l'). Texts are owned by
 * the record holding the entry. */
typedef struct zv_record_entry {
    char type;
    uint32_t mode;
    uint64_t size;
    char sha256[65];
    char *path;
    char *target;
} zv_record_entry;

/* What is known of an installed version: its manifest as read at
 * installation (`pkg`, with name, repository, version, description,
 * maintainer, copyright, dependencies and conflicts) and its payload
 * entries, sorted by path in byte order. `entries` is NULL when `count` is
 * 0. Owned by the caller, released with zv_free_record. */
typedef struct zv_record {
    zv_pkg pkg;
    zv_record_entry *entries;
    size_t count;
} zv_record;

/* ------------------------------------------------------------------ */
/* Constants                                                            */
/* ------------------------------------------------------------------ */

/* Console message types (a message type is a 32-bit unsigned value; any
 * other value is accepted and printed with the plain prefix "[?] "). */
#define LG_INFO 0u
#define LG_WARN 1u
#define LG_ERROR 2u
#define LG_SUCCESS 3u

/* Scopes of an istore. */
#define ZV_SCOPE_USR 0
#define ZV_SCOPE_SYS 1

/* Selector of the istore exists checks. */
#define INDEX 0
#define STORE 1

/* ------------------------------------------------------------------ */
/* Exported data                                                        */
/* ------------------------------------------------------------------ */

/* Layout constants, every one 0755: "/zarvane", "/zarvane/sys",
 * "/zarvane/sys/index", "/zarvane/sys/store", "/zarvane/usr",
 * "/zarvane/usr/index", "/zarvane/usr/store". No function of the library
 * creates them; zv_mkdir does, for the calling program. */
ZV_API extern const zv_dir zv_root;
ZV_API extern const zv_dir zv_sys;
ZV_API extern const zv_dir zv_sys_index;
ZV_API extern const zv_dir zv_sys_store;
ZV_API extern const zv_dir zv_usr;
ZV_API extern const zv_dir zv_usr_index;
ZV_API extern const zv_dir zv_usr_store;

/* The null package: name "null", version -1.-1.-1, constant texts, deps
 * pointing to null_dep and confs to null_conf (each one entry "null"
 * -1.-1.-1 and the terminating entry). Never pass them to zv_free_pkg or
 * zv_free_semver. */
ZV_API extern zv_pkg empty;
ZV_API extern zv_dep null_dep[2];
ZV_API extern zv_dep null_conf[2];

/* ------------------------------------------------------------------ */
/* Console and log output                                               */
/* ------------------------------------------------------------------ */

/* Writes the coloured prefix of `type`, the formatted message and a
 * newline to standard output. Sets LC_CTYPE from the environment on every
 * call; LG_SUCCESS shows a tick only when the character set is "UTF-8". */
ZV_API void lg_printf(uint32_t type, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* As lg_printf, without the newline. */
ZV_API void lg_printf_no_newline(uint32_t type, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Hands the message unchanged to vsyslog at `priority`; never opens or
 * closes the log connection. */
ZV_API void lg_syslog(int priority, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Appends "[YYYY-MM-DD HH:MM:SS] [LEVEL] message\n" to the file at `path`
 * and, when `also_syslog` is true, sends the message to the system log at
 * `priority` (unchanged, also outside 0-7). A file that cannot be opened
 * gives "fopen: <reason>" on standard error and nothing else. */
ZV_API void lg_log(bool also_syslog, const char *path, int priority,
                   const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Level name of a syslog priority ("EMERG" .. "DEBUG", "UNKNOWN" for any
 * other value). The result is static; never release it. */
ZV_API const char *p2s(int priority);

/* Help texts of the tools, written to standard output with argv[0] as the
 * program name. argc is not read. */
ZV_API void lg_zvpkg_help(int argc, char **argv);
ZV_API void lg_zvsys_help(int argc, char **argv);
ZV_API void lg_zvstore_help(int argc, char **argv);

/* ------------------------------------------------------------------ */
/* Progress                                                             */
/* ------------------------------------------------------------------ */

/* The operations that report progress. */
#define ZV_PROGRESS_INSTALL 0
#define ZV_PROGRESS_BACKUP 1
#define ZV_PROGRESS_RESTORE 2

/* What an operation has done so far. `files` counts the members done
 * (directories, files and links); `bytes` the file contents unpacked
 * (installation, restore) or packed (backup); `archive_bytes` the bytes
 * of the archive read (installation, restore) or written (backup) so
 * far (written bytes lag behind the writer's buffer); `archive_size`
 * the size of the archive read, or 0 when it is not known or is being
 * written. */
typedef struct zv_progress {
    int32_t operation;
    uint64_t files;
    uint64_t bytes;
    uint64_t archive_bytes;
    uint64_t archive_size;
} zv_progress;

/* A progress callback: `progress` is valid only during the call; `user`
 * is the pointer given to zv_set_progress. It must return, and must not
 * start another installation, backup or restore. */
typedef void (*zv_progress_fn)(const zv_progress *progress, void *user);

/* Sets the callback that zv_install_pkg, zv_backup_istore and
 * zv_restore_istore call after each member and after every MiB of file
 * contents, for the whole process; NULL (the default) unsets it. Set it
 * while none of them runs. Nothing is printed. */
ZV_API void zv_set_progress(zv_progress_fn fn, void *user);

/* ------------------------------------------------------------------ */
/* Versions and package records                                         */
/* ------------------------------------------------------------------ */

/* A version with the three numbers and a NULL prerelease. */
ZV_API zv_semver zv_pkgver(int32_t major, int32_t minor, int32_t patch);

/* Reads version text "MAJOR.MINOR.PATCH[-PRERELEASE]". Only the first 63
 * characters are looked at; the first "-" starts the prerelease (a heap
 * copy the caller owns, released with zv_free_semver). Numbers not read
 * stay 0; a number beyond the int32 range is stored as INT32_MAX. Never
 * fails: NULL or malformed text gives the numbers read so far. */
ZV_API zv_semver zv_parse_semver(const char *text);

/* Releases the prerelease text, if any; nothing else changes. NULL is
 * accepted. Release a version once. */
ZV_API void zv_free_semver(zv_semver *version);

/* Allocates a package record holding the given pointers unchanged (no
 * copies; the version is copied by value and shares its prerelease). The
 * record then owns what it received. Release its contents with
 * zv_free_pkg, then the record with free(). Returns NULL when memory
 * cannot be had; the caller then still owns what it passed. */
ZV_API zv_pkg *zv_spawn_pkg(char *name, zv_semver *version, char *desc,
                            char *maint, char *copyright, char *repo,
                            zv_dep *deps, zv_dep *confs);

/* Releases every text, list and prerelease of the record, not the record.
 * NULL does nothing. */
ZV_API void zv_free_pkg(zv_pkg *pkg);

/* Prints the record's labelled lines on standard output ("(null pkg)" for
 * NULL; a NULL text field prints as "(null)"). The package's name and the
 * names of its dependencies and conflicts have their bytes below 0x20,
 * 0x7F, "\" and every byte that is not part of valid UTF-8 written as
 * "\xHH", as every text printer of names shows them. */
ZV_API void zv_show_pkg_props(const zv_pkg *pkg);

/* ------------------------------------------------------------------ */
/* Package manifest                                                     */
/* ------------------------------------------------------------------ */

/* Reads the libconfig manifest at `path` into `pkg`: the top-level strings
 * PKG_NAME, PKG_DESC, PKG_MAINT, PKG_COPYRIGHT, PKG_REPO, PKG_VER and the
 * lists PKG_DEPS, PKG_CONFS. A field the manifest sets is overwritten
 * without releasing its earlier value; pass a record holding nothing to
 * release. Texts stored are the record's own (zv_free_pkg). Include
 * directives are refused: a manifest that uses one does not parse.
 * @return 0 read; 2 the file cannot be opened, read or parsed (the record
 *         is unchanged). Nothing is printed. */
ZV_API int zv_zvpm2zvpkg(const char *path, zv_pkg *pkg);

/* ------------------------------------------------------------------ */
/* Path composition (every result is a new heap text sized exactly,     */
/* released with zv_free_path, or inside a zv_dir with zv_free_dir)     */
/* ------------------------------------------------------------------ */

/* "<cwd>/<name>"; NULL when the working directory cannot be read ("getcwd:
 * <reason>" on standard error) or memory cannot be had. */
ZV_API char *join_with_cwd(const char *name);

/* "<parent->path>/<child->path>"; NULL when memory cannot be had. */
ZV_API char *zv_cat_dir(const zv_dir *parent, const zv_dir *child);

/* "<parent->path>/<name>-<major>.<minor>.<patch>" (prerelease ignored);
 * NULL when memory cannot be had. */
ZV_API char *zv_cat_dir_and_ver(const zv_dir *parent, const zv_pkg *pkg);

/* zv_cat_dir / zv_cat_dir_and_ver wrapped in a zv_dir with `mode`; `path`
 * is NULL when the join failed. */
ZV_API zv_dir zv_return_dir(const zv_dir *parent, const zv_dir *child,
                            int mode);
ZV_API zv_dir zv_return_dir_and_ver(const zv_dir *parent, const zv_pkg *pkg,
                                    int mode);

/* Releases a text built here; NULL is accepted. */
ZV_API void zv_free_path(char *path);

/* Releases `dir->path` and sets it to NULL (mode unchanged); NULL record
 * or NULL path does nothing, so a second call is harmless. Never use it on
 * the layout constants. */
ZV_API void zv_free_dir(zv_dir *dir);

/* Prints the package's index-side and store-side versioned directories
 * (under /zarvane/sys when `sys` is true, /zarvane/usr otherwise), one a
 * line. @return 0 always. */
ZV_API int zv_prepare_pkgdir(const zv_pkg *pkg, bool sys);

/* ------------------------------------------------------------------ */
/* Layout and contexts                                                  */
/* ------------------------------------------------------------------ */

/* Creates the single directory `dir->path` with exactly `dir->mode`;
 * parents are never created, and an existing entry keeps its mode.
 * @return 0 created or an entry of that name exists; -1
 * otherwise ("libzarvane: mkdir: <reason>" on standard error). */
ZV_API int zv_mkdir(const zv_dir *dir);

/* Makes `ctx` a live context (staged 0, lock_fd -1) of the istore named by
 * `scope` and `uid`. Nothing on disk is examined.
 * @return 0; -1 when `ctx` is NULL, or when `scope` is neither
 *         ZV_SCOPE_USR nor ZV_SCOPE_SYS (the path fields are left empty). */
ZV_API int zv_init_live_context(zv_context *ctx, int scope, uint32_t uid);

/* ------------------------------------------------------------------ */
/* Transactions                                                         */
/*   results shared by the four: 0 success; 1 lock not obtained; 2 stage */
/*   not built; 3 stage owner not set; 4 commit failed; 7 NULL context or */
/*   wrong state (an unknown scope included); 8 stage on another file     */
/*   system than /zarvane; 9 committed, but the links tree is           */
/*   incomplete.                                                        */
/* ------------------------------------------------------------------ */

/* Makes `ctx` a stage context of the istore, takes its lock without
 * waiting, recovers a commit that a crash interrupted (the live istore is
 * put back as it was before that commit, or finished and relinked),
 * removes a stale stage and makes a fresh one: the spare that the last
 * commit or abort kept, when its journal vouches that the live trees are
 * still what the spare equals (the spare's trees are renamed into the
 * stage), else a mirror of the live trees by hard links. Either way the
 * stage's trees hold what the live trees hold, and their regular files
 * are the live files. On 0 the caller holds the lock until commit or
 * abort.
 * @return 0, 1, 2 (also when an interrupted commit cannot be recovered:
 *         nothing of it is removed), 3 or 7. */
ZV_API int zv_init_stage_context(zv_context *ctx, int scope, uint32_t uid);

/* Makes `ctx` a live context of the istore (as zv_init_live_context),
 * takes its lock without waiting and recovers a commit that a crash
 * interrupted, as zv_init_stage_context does, but builds no stage: for
 * work on the live trees that must see a whole istore and keep every
 * transaction out meanwhile (a backup, a restore, a deletion). On 0 the
 * caller holds the lock in ctx->lock_fd and releases it with
 * zv_abort_transaction (or by closing the descriptor).
 * @return 0, 1, 2 (the lock directory cannot be made, or the interrupted
 *         commit cannot be recovered: nothing of it is removed and the
 *         lock is released) or 7. */
ZV_API int zv_lock_live_context(zv_context *ctx, int scope, uint32_t uid);

/* Takes the istore's lock (/zarvane/usr/lock/<uid>.lock or sys.lock) for
 * the context's scope and uid and stores the descriptor in lock_fd.
 * @return 0, 1 or 7. */
ZV_API int zv_begin_transaction(zv_context *ctx);

/* Puts the stage trees in the place of the live ones (six renames, undone
 * on failure; each stage tree is first given the owner and mode of a live
 * tree), relinks the live links tree, removes the old and stage
 * directories and releases the lock. An index rebuild that the
 * transaction's operations left to the commit (zv_defer_index_rebuild) is
 * made first. The trees the swap replaces are kept as the spare: given
 * to root with mode 0700, moved to the spare directory and brought up to
 * date with the new live trees, with a journal that lets the next start
 * take them as its stage; where that cannot be done safely (the live
 * trees changed outside the transaction meanwhile, a replaced tree holds
 * a directory of the user's at its top, the relink failed) they are
 * removed instead. A stage that began as the spare relinks only the
 * versions the transaction added and removed, any other the whole store.
 * The stage is flushed to disk and the swap marked in progress before
 * the first rename, so a crash at any point loses nothing: the next start
 * or abort recovers it.
 * @return 0; 9 when the change is committed (old and stage directories
 *         removed, lock released) but the relink failed, for instance on
 *         a full file system: "Post-commit relink incomplete for uid
 *         <uid>" is printed and the links tree lacks links until the
 *         istore is relinked (zv_relink_store, or any later commit);
 *         4 (the lock is still held; also when an earlier interrupted
 *         swap is still pending), 7 or 8 (lock still held). */
ZV_API int zv_commit_transaction(zv_context *ctx);

/* Removes the stage and releases the lock, first rolling back a swap that
 * a failed or interrupted commit left half done. A stage that began as
 * the spare is not removed but becomes the spare again, once what its
 * operations changed is undone. A context that holds no lock (lock_fd -1)
 * removes nothing. @return 0, or 7 for NULL or an unknown scope. */
ZV_API int zv_abort_transaction(zv_context *ctx);

/* Makes the next transaction of the istore mirror the live trees whole
 * and its commit relink the whole store, instead of taking the spare that
 * the last commit kept: for a program that changes the live trees in any
 * other way than the library's own functions, which call it themselves
 * (a root's hand edits, a restore of trees by other means). Call it
 * before such a change; a transaction under way then keeps no spare. The
 * spare trees stay until a later commit replaces them. Prints nothing.
 * @return 0; -1 for an unknown scope, or when the journal or the record
 *         of a stage under way cannot be removed. */
ZV_API int zv_drop_spare(int scope, uint32_t uid);

/* Lets the installations and removals that follow on the stage context
 * `ctx` leave the rebuild of the index to the commit, which then makes
 * one rebuild for all of them, so that a transaction of many packages
 * costs about as many times one package; until the commit the stage's
 * index does not list their changes. Holds until the transaction ends.
 * @return 0; 7 for NULL, a live context or one that holds no lock; 2 when
 *         the stage keeps no record of its changes (its operations then
 *         rebuild the index at once, as without this call). */
ZV_API int zv_defer_index_rebuild(const zv_context *ctx);

/* ------------------------------------------------------------------ */
/* Index files                                                          */
/* ------------------------------------------------------------------ */

/* Reads an index from `stream` (from its current position to its end;
 * never opened or closed here) into `idx`, whose earlier contents are
 * overwritten, not released. Lines of any length are read whole.
 * @return 0 when the stream is exhausted; -1 when memory runs out (the
 *         entries read so far stay and are released by zv_free_index). */
ZV_API int zv_parse_index(zv_index *idx, FILE *stream);

/* Releases the entries (entries NULL, count 0); uid and listed are kept.
 * The record itself is not released. */
ZV_API void zv_free_index(zv_index *idx);

/* Writes a new index file "index-%m_%d_%Y@%H:%M" in ctx->index from the
 * store ctx->store, mode 0600 (0644 for the system istore), owned by
 * ctx->uid, and points the `current` link at it. Repositories and packages
 * that are symbolic links are not listed. On a live context the spare
 * is dropped first (zv_drop_spare); on a stage context the stage's
 * commit then compares the whole store with the live one, since the
 * store may have been changed by hand. Allocates no memory.
 * @return 0; -1 on failure. */
ZV_API int zv_rebuild_index(const zv_context *ctx);

/* ------------------------------------------------------------------ */
/* Links                                                                */
/* ------------------------------------------------------------------ */

/* Removes the links tree of `ctx` and links every version directory of
 * its store again: each regular file and symbolic link of a version gets a
 * link to it. A repository, package or version that is a symbolic link is
 * passed over. A live links tree made anew gets the owner and mode of a
 * live tree. On a live context the spare is dropped first
 * (zv_drop_spare); a stage relinked so is relinked whole by its commit.
 * @return 0; -1 on failure. */
ZV_API int zv_relink_store(const zv_context *ctx);

/* ------------------------------------------------------------------ */
/* Installation and removal                                             */
/* ------------------------------------------------------------------ */

/* Installs the package archive (gzip tar with manifest.zvpm.cfg) into the
 * istore of `ctx`: unpacks it into store/REPO/NAME/NAME-X.Y.Z, writes the
 * version's record beside it (zv_read_record), rebuilds the index (in a
 * stage whose transaction asked for it with zv_defer_index_rebuild, the
 * commit does), and on a live context links the new files. Every member
 * but the manifest lies below NAME-X.Y.Z/files/ (or is one of the
 * directories on the way there, after an optional leading "./"): one
 * elsewhere makes the archive no package of its manifest (3). Symbolic-link
 * members are created
 * with their target text and never followed; a member whose path passes
 * through one, and a hard-link member whose target is not an earlier
 * regular file of the package, damage the payload (3).
 * @return 0 installed; 1 not started (NULL context, no working directory,
 *         archive cannot be opened or is not a gzip tar archive); 2 no
 *         usable manifest (a name or repository that is not one path
 *         component, or holds a control character or "::", included, and
 *         a PKG_VER whose MAJOR.MINOR.PATCH is not written as its
 *         directory writes it, such as "1.07.1"); 3 writing the
 *         store failed (a damaged archive included, and in a stage the
 *         record of its changes that could not be written, before anything
 *         of the package); 4 the index was not
 *         updated; 5 this version is already installed. */
ZV_API int zv_install_pkg(const zv_context *ctx, const char *archive_path);

/* Removes the package directory store/REPO/NAME with every version and
 * its record, the links of its first-listed version (live context only),
 * and rebuilds the index (in a stage as zv_install_pkg does). @return 0 removed; 1 nothing touched (bad argument, not
 *         installed); 2 the package directory could not be deleted; 3 the
 *         index rebuild failed. */
ZV_API int zv_remove_pkg(const zv_context *ctx, const char *name,
                         const char *repo);

/* ------------------------------------------------------------------ */
/* Installed-version records                                            */
/* ------------------------------------------------------------------ */

/* Reads the record that installation wrote for the installed version of
 * store/REPO/NAME (the version directory the store lists first, as the
 * index and removal take it), store/REPO/NAME-X.Y.Z::record, a line format
 * that src/istoreutils/record_format.h describes, into `record`, whose earlier contents are
 * overwritten, not released. The package and version directories are
 * reached without following a symbolic link, and the record is read only
 * when it is a regular file of at most 256 MiB, opened without following
 * a link or blocking; every line must be well formed.
 * @return 0 read; 1 bad argument or the package is not installed; 2 the
 *         version has no record (installed before records were written);
 *         3 the record cannot be read or is malformed. On any result but 0
 *         `record` holds nothing to release. Nothing is printed. */
ZV_API int zv_read_record(const zv_context *ctx, const char *repo,
                          const char *name, zv_record *record);

/* Releases the manifest texts and lists and every entry (entries NULL,
 * count 0), not the record. NULL is accepted. */
ZV_API void zv_free_record(zv_record *record);

/* ------------------------------------------------------------------ */
/* Repository lookup (`ctx` must be a valid context, never NULL)        */
/* ------------------------------------------------------------------ */

/* The first repository (store listing order) holding a directory `name`
 * (neither the repository nor the package a symbolic link);
 * a heap copy released with free(), or NULL. A `name` that is not one
 * path component ("", ".", "..", or holding "/") matches nothing. */
ZV_API char *zv_find_pkg_repo(const zv_context *ctx, const char *name);

/* Every repository holding `name`, in listing order; the empty list when
 * none (or the store cannot be opened). */
ZV_API zv_repo_list zv_find_pkg_repos(const zv_context *ctx,
                                      const char *name);

/* Releases the names and the array (repos NULL, count 0). NULL and an
 * already released list are accepted. */
ZV_API void zv_free_repo_list(zv_repo_list *list);

/* ------------------------------------------------------------------ */
/* Istore administration (messages through lg_printf)                   */
/* ------------------------------------------------------------------ */

/* Creates the user's index, store and links directories (0700, owned by
 * `uid`) and a first empty index (0600, owned by `uid`) with its `current`
 * link.
 * @return 0; 2 uid below 1000; 1 a directory, owner or the first index
 *         could not be made (with its message); -1 an unexpected directory
 *         creation error ("libzarvane: mkdir error in function
 *         zv_init_user"). */
ZV_API int zv_init_user(uint32_t uid, bool verbose);

/* Creates /zarvane/sys/index, store and links (0755); existing ones are
 * accepted. @return 0; 1 EACCES, ENOSPC or EROFS; -1 any other error. */
ZV_API int zv_init_sys(bool verbose);

/* Removes the user's index, store and links trees. @return 0 (with a
 * success line, always printed); 1 a tree could not be removed. */
ZV_API int zv_delete_user(uint32_t uid, bool verbose);

/* True when the user's (or the system's) INDEX or STORE directory exists
 * as a directory (symbolic links followed). Any other selector prints a
 * "libzarvane: argument index_or_store ..." line and gives false. */
ZV_API bool zv_usr_istore_exists(int index_or_store, uint32_t uid);
ZV_API bool zv_sys_istore_exists(int index_or_store);

/* ------------------------------------------------------------------ */
/* Backup and restore                                                   */
/* ------------------------------------------------------------------ */

/* Writes base/{index,store,links}/<name> into a gzip restricted-pax tar at
 * `out_path`, members "<name>/index", "<name>/store", "<name>/links". The
 * gzip stream is a series of independent members, one for each 256 KiB of
 * tar, deflated on worker threads (one per core the calling thread may
 * run on, at most 16; see Threads above); each member's header carries
 * its length in an extra field (ID "ZV"), which lets the restore inflate
 * several at once. gzip and every tar reader read it as one stream. The
 * store's symbolic links become link members with their target text; the
 * other trees' links, and devices, FIFOs and sockets, are left out.
 * @return 0 written; 1 no writer; 2 filter, format or open failed; 3, 4, 5
 *         the index, store or links tree failed (archive left closed and
 *         incomplete); 6 closing failed. */
ZV_API int zv_backup_istore(const char *out_path, const char *base,
                            const char *name);

/* Writes the system istore, /zarvane/sys/{index,store,links}, into a
 * backup at `out_path` as zv_backup_istore writes a user's, its members
 * named relative to /zarvane/sys: "index", "store", "links" and what lies
 * below them (zvsys -b). Takes no lock.
 * @return the results of zv_backup_istore. */
ZV_API int zv_backup_system(const char *out_path);

/* Unpacks the archive below "<target_dir>/<target_name>". Members never
 * land outside it: ".." members are skipped, and a destination reached
 * through a symbolic link, or one where a FIFO or device stands, cannot be
 * opened. Link members become symbolic links (never followed, also by the
 * later members); other modes are masked with 0755.
 * @return 0 the walk ended (at the archive's end or its first damage); 1
 *         the archive cannot be opened; 2 a destination file cannot be
 *         opened or written. */
ZV_API int zv_restore_istore(const char *archive_path,
                             const char *target_dir,
                             const char *target_name);

#ifdef __cplusplus
}
#endif

#endif /* ZARVANE_H */
