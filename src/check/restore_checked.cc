// The checked restore of a user's istore from a backup made by
// zv_backup_istore (zvstore -b).
//
// The backup is outside input that root unpacks, in a file its owner may
// rewrite at any moment. It is read once, through the caller's
// descriptor: each member is judged before it is written into a private
// directory (backup_unpack.h), and nothing leaves that directory unless
// the whole archive was read through cleanly. There the trees are made a
// live istore's (unpacked_trees.h): the index rebuilt, the links tree
// made anew from the store (a backup holds no links), everything given to
// the uid. Only then are they moved into place, the index last
// (restore_place.h), so that the istore is absent or complete at every
// moment, and what a restore cut short leaves behind goes with the next
// sweep.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tree.h"
#include "base/unique_fd.h"
#include "check/backup_unpack.h"
#include "check/early_links.h"
#include "check/early_flush.h"
#include "check/private_dir.h"
#include "check/restore_events.h"
#include "check/restore_place.h"
#include "check/text.h"
#include "check/unpacked_trees.h"
#include "istoreutils/restore_files.h"
#include "domain/layout.h"
#include "domain/result_texts.h"
#include "domain/results.h"
#include "zarvane_check.h"

using zv::check::format;
using zv::check::give_message;
using zv::check::on_progress;
using zv::check::ProgressToSink;
using zv::check::tell;

struct zv_restore {
    uint32_t uid;
    zv_context lock; // holds the istore's lock in lock_fd
    bool ran = false;
};

namespace {

void release(zv_context &lock)
{
    if (lock.lock_fd >= 0)
        (void)zv_abort_transaction(&lock);
    lock.lock_fd = -1;
}

// True when a commit of the user's istore was interrupted and left its
// old directory, which may hold the live trees until the next
// transaction puts them back.
bool commit_interrupted(uint32_t uid)
{
    zv::Path old_dir;
    zv::layout::old_dir_path(ZV_SCOPE_USR, uid, old_dir);
    struct stat st;
    return ::lstat(old_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories the trees (and the lock) go in, as zv_init_user needs
// them; on a new machine nothing else is there yet.
bool make_ways_in(std::string &message)
{
    for (const char *dir : {zv::layout::kRoot, zv::layout::kUsr, zv::layout::kUsrIndex,
                            zv::layout::kUsrStore, zv::layout::kUsrLinks}) {
        if (make_dir_at(AT_FDCWD, dir, zv::layout::kOpenMode) != 0 && errno != EEXIST) {
            message = format("Cannot create %s", dir);
            return false;
        }
    }
    return true;
}

// The istore's lock in `lock`, or a result and `message` ("<cannot>: why").
int take_lock(uint32_t uid, const std::string &cannot, zv_context &lock, std::string &message)
{
    lock.lock_fd = -1;
    int locked = zv::layout::make_lock_dir() == 0 ? zv_lock_live_context(&lock, ZV_SCOPE_USR, uid)
                                                  : zv::kLockDirFailed;
    if (locked == zv::kTxnOk)
        return ZV_CHECKED_RESTORE_OK;
    release(lock);
    message = cannot + ": " + zv::start_result_text(locked);
    return ZV_CHECKED_RESTORE_NOT_LOCKED;
}

// The sweep under the lock the caller holds, as a result and `message`
// ("<cannot>: why" on failure; what was removed, or nothing, on success).
int sweep(uint32_t uid, const std::string &cannot, std::string &message)
{
    zv::check::Swept swept = zv::check::sweep_restores(uid);
    if (!swept.failure.empty()) {
        message = cannot + ": " + swept.failure;
        return ZV_CHECKED_RESTORE_FAILED;
    }
    if (swept.removed > 0)
        message = format("Removed %d private %s that restores of uid %u cut short left behind%s",
                         swept.removed, swept.removed == 1 ? "directory" : "directories", uid,
                         swept.took_back ? ", with the trees one of them had moved into place"
                                         : "");
    return ZV_CHECKED_RESTORE_OK;
}

// The start of a sweep's failure line.
std::string cannot_sweep(uint32_t uid)
{
    return format("Cannot remove what restores of uid %u cut short left behind", uid);
}

int begin(uint32_t uid, zv_restore *&out, std::string &message)
{
    if (!make_ways_in(message))
        return ZV_CHECKED_RESTORE_NO_WAYS_IN;
    zv_context lock{};
    const std::string cannot = format("Cannot restore the istore of uid %u", uid);
    if (int locked = take_lock(uid, cannot, lock, message); locked != ZV_CHECKED_RESTORE_OK)
        return locked;
    std::string swept;
    if (int rc = sweep(uid, cannot + ": what a restore cut short left behind cannot be removed",
                       swept);
        rc != ZV_CHECKED_RESTORE_OK) {
        release(lock);
        message = swept;
        return rc;
    }
    for (const char *tree : {lock.index, lock.store, lock.links}) {
        struct stat st;
        if (::lstat(tree, &st) == 0 || commit_interrupted(uid)) {
            release(lock);
            message = format("Cannot restore the istore of uid %u: it exists already (%s); "
                             "delete it first with 'zvstore -x %u'",
                             uid, tree, uid);
            return ZV_CHECKED_RESTORE_EXISTS;
        }
    }
    out = new (std::nothrow) zv_restore{uid, lock};
    if (!out) {
        release(lock);
        return ZV_CHECKED_RESTORE_NO_MEMORY;
    }
    return ZV_CHECKED_RESTORE_OK;
}

int run(zv_restore &r, int fd, const char *label, zv_restore_sink_fn sink, void *user,
        std::string &message)
{
    const uint32_t uid = r.uid;
    const std::string uid_text = std::to_string(uid);
    const char *from = label ? label : "the backup";
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        message = format("Cannot restore the istore of uid %u from %s: not a regular file", uid,
                         from);
        return ZV_CHECKED_RESTORE_NOT_REGULAR;
    }
    zv::check::PrivateDir work;
    const bool made = work.make(uid);
    const int made_error = errno;
    tell(sink, user, ZV_RESTORE_EVENT_STEP,
         (label ? format("Reading the backup %s through", label) : "Reading the backup through")
             .c_str());
    if (!made) {
        message = format("Cannot restore the istore of uid %u: no private directory in %s (%s)",
                         uid, zv::layout::kUsr, std::strerror(made_error));
        return ZV_CHECKED_RESTORE_FAILED;
    }

    const std::string what = "Restoring the istore of uid " + uid_text;
    ProgressToSink to{sink, user, what.c_str()};
    bool unpacking = false;
    // What is unpacked goes to the disk from the first member that passed
    // until the trees are whole (a file refused at once costs no flush).
    std::optional<zv::check::EarlyFlush> early;
    const std::string trees = work.path() + "/" + zv::check::kUnpackedName + "/" + uid_text;
    // Its files are written on a thread of their own (restore_files.h),
    // and its links made while the store is unpacked (early_links.h).
    zv::FileQueue files;
    zv::check::EarlyLinks links(trees, uid, &files);
    zv::check::Unpacked unpacked = zv::check::unpack_backup(
        fd, uid_text, work.path(),
        [&] {
            unpacking = true;
            early.emplace(work.fd());
            tell(sink, user, ZV_RESTORE_EVENT_STEP,
                 format("Unpacking the backup into %s", work.path().c_str()).c_str());
        },
        sink ? on_progress : nullptr, &to,
        [&links](const char *below_store, bool directory) {
            links.written(below_store, directory);
        },
        &files);
    if (unpacking)
        tell(sink, user, ZV_RESTORE_EVENT_DONE, what.c_str());
    if (unpacked.result != ZV_CHECKED_RESTORE_OK) {
        if (std::string line = zv::check::unpack_failure_line(
                unpacked, "the istore of uid " + uid_text, from);
            !line.empty())
            message = line;
        return unpacked.result;
    }

    const zv::check::EarlyLinked linked = links.finish();
    zv::UniqueFd trees_fd(::open(trees.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                    zv::kOpenBaseFlags));
    zv::check::MadeWhole whole;
    if (trees_fd)
        whole = zv::check::make_whole(trees_fd.get(), trees, uid, linked);
    else
        whole.failure = format("the unpacked trees cannot be opened (%s)", std::strerror(errno));
    if (!whole.failure.empty()) {
        message = format("Cannot restore the istore of uid %u: %s; nothing was changed", uid,
                         whole.failure.c_str());
        return ZV_CHECKED_RESTORE_FAILED;
    }
    early.reset();
    if (std::string failure = zv::check::place_trees(work, uid); !failure.empty()) {
        message = format("Cannot restore the istore of uid %u: %s", uid, failure.c_str());
        return ZV_CHECKED_RESTORE_FAILED;
    }
    if (whole.unlinked > 0) {
        message = format("The istore of uid %u was restored from %s, but member %s was not "
                         "linked: the links tree has a directory at %s",
                         uid, from, whole.unlinked_member.c_str(), whole.unlinked_at.c_str());
        if (whole.unlinked > 1)
            message += format(" (and %zu more were not linked)", whole.unlinked - 1);
        return ZV_CHECKED_RESTORE_INCOMPLETE;
    }
    message = format("Restored the istore of uid %u from %s", uid, from);
    return ZV_CHECKED_RESTORE_OK;
}

int sweep_locked(uint32_t uid, std::string &message)
{
    if (!zv::check::has_leftovers(uid))
        return ZV_CHECKED_RESTORE_OK;
    zv_context lock{};
    if (int locked = take_lock(uid, cannot_sweep(uid), lock, message);
        locked != ZV_CHECKED_RESTORE_OK)
        return locked;
    int rc = sweep(uid, cannot_sweep(uid), message);
    release(lock);
    return rc;
}

} // namespace

extern "C" ZV_API int zv_restore_begin(uint32_t uid, zv_restore **out, char **message)
{
    if (message)
        *message = nullptr;
    if (!out)
        return ZV_CHECKED_RESTORE_MISUSE;
    *out = nullptr;
    if (uid < zv::layout::kFirstUserUid)
        return ZV_CHECKED_RESTORE_MISUSE;
    std::string text;
    int result;
    try {
        result = begin(uid, *out, text);
    } catch (...) {
        // Only the strings can throw, when memory runs out.
        return ZV_CHECKED_RESTORE_NO_MEMORY;
    }
    return give_message(result, text, message);
}

extern "C" ZV_API int zv_restore_run(zv_restore *restore, int fd, const char *label,
                                     zv_restore_sink_fn sink, void *user, char **message)
{
    if (message)
        *message = nullptr;
    if (!restore || restore->ran || fd < 0)
        return ZV_CHECKED_RESTORE_MISUSE;
    restore->ran = true;
    std::string text;
    int result;
    try {
        result = run(*restore, fd, label, sink, user, text);
    } catch (...) {
        // Only the strings can throw, when memory runs out; the private
        // directory's owner has removed what was unpacked.
        return ZV_CHECKED_RESTORE_NO_MEMORY;
    }
    return give_message(result, text, message);
}

extern "C" ZV_API void zv_restore_end(zv_restore *restore)
{
    if (!restore)
        return;
    release(restore->lock);
    delete restore;
}

extern "C" ZV_API int zv_restore_checked(uint32_t uid, int fd, const char *label,
                                         zv_restore_sink_fn sink, void *user, char **message)
{
    zv_restore *restore = nullptr;
    int result = zv_restore_begin(uid, &restore, message);
    if (result != ZV_CHECKED_RESTORE_OK)
        return result;
    result = zv_restore_run(restore, fd, label, sink, user, message);
    zv_restore_end(restore);
    return result;
}

extern "C" ZV_API int zv_restore_sweep(uint32_t uid, char **message)
{
    if (message)
        *message = nullptr;
    if (uid < zv::layout::kFirstUserUid)
        return ZV_CHECKED_RESTORE_MISUSE;
    std::string text;
    int result;
    try {
        result = sweep_locked(uid, text);
    } catch (...) {
        return ZV_CHECKED_RESTORE_NO_MEMORY;
    }
    return give_message(result, text, message);
}
