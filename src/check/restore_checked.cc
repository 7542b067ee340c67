// The checked restore of a user's istore from a backup made by
// zv_backup_istore (zvstore -b).
//
// The backup is outside input that root unpacks (backup_check.h says how
// it is judged). Once its first member has passed, the unpacking into a
// private directory (private_dir.h) runs beside the rest of that reading
// (each opens the file anew through the descriptor), since both take
// about as long and nothing leaves the private directory before the check
// has passed. The result is checked again there and moved into place by
// renames, so the user's trees appear whole or not at all. The index is
// rebuilt and the links tree made anew from the store (a backup holds no
// links), and the trees are given to the uid as zv_init_user gives them.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/layout.h"
#include "domain/result_texts.h"
#include "domain/results.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "check/backup_check.h"
#include "check/private_dir.h"
#include "check/text.h"
#include "istoreutils/restore.h"
#include "zarvane_check.h"

using zv::check::format;

struct zv_restore {
    uint32_t uid;
    zv_context lock; // holds the istore's lock in lock_fd
    bool ran = false;
};

namespace {

constexpr const auto &kTrees = zv::layout::kTreeNames;
constexpr mode_t kTreeMode = zv::layout::kPrivateMode;

// The sink is a C function of the caller's: clang's -fsanitize=function
// cannot check its type.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void tell(zv_restore_sink_fn sink, void *user, int32_t kind, const char *text,
          const zv_progress *progress = nullptr)
{
    if (!sink)
        return;
    zv_restore_event event{kind, text, progress};
    sink(&event, user);
}

// The unpacking's progress, for the sink.
struct ProgressToSink {
    zv_restore_sink_fn sink;
    void *user;
    const char *text;
};

void on_progress(const zv_progress *progress, void *user)
{
    auto *to = static_cast<ProgressToSink *>(user);
    tell(to->sink, to->user, ZV_RESTORE_EVENT_PROGRESS, to->text, progress);
}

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

int begin(uint32_t uid, zv_restore *&out, std::string &message)
{
    // The directories the trees (and the lock) go in, as zv_init_user
    // needs them; on a new machine nothing else is there yet.
    for (const char *dir : {zv::layout::kRoot, zv::layout::kUsr, zv::layout::kUsrIndex,
                            zv::layout::kUsrStore, zv::layout::kUsrLinks}) {
        if (make_dir_at(AT_FDCWD, dir, zv::layout::kOpenMode) != 0 && errno != EEXIST) {
            message = format("Cannot create %s", dir);
            return ZV_CHECKED_RESTORE_NO_WAYS_IN;
        }
    }
    zv_context lock{};
    lock.lock_fd = -1;
    int locked = zv::layout::make_lock_dir() == 0 ? zv_lock_live_context(&lock, ZV_SCOPE_USR, uid)
                                                  : zv::kLockDirFailed;
    if (locked != zv::kTxnOk) {
        release(lock);
        message = format("Cannot restore the istore of uid %u: %s", uid,
                         zv::start_result_text(locked));
        return ZV_CHECKED_RESTORE_NOT_LOCKED;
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
    zv_context live;
    zv_init_live_context(&live, ZV_SCOPE_USR, uid);
    // Declared before the check, so that the check has ended (it reads
    // `fd`) before the directory goes.
    zv::check::PrivateDir work;
    const bool made = work.make(uid);
    const int made_error = errno;
    tell(sink, user, ZV_RESTORE_EVENT_STEP,
         (label ? format("Reading the backup %s through", label) : "Reading the backup through")
             .c_str());
    zv::check::BackupCheck check(fd, uid_text);
    int restored = 0;
    if (made && check.first_member_passed()) {
        // The unpacking opens the file anew through the descriptor: the
        // same file as the check's, with an offset of its own.
        const std::string through_fd = "/proc/self/fd/" + std::to_string(fd);
        tell(sink, user, ZV_RESTORE_EVENT_STEP,
             format("Unpacking the backup into %s", work.path().c_str()).c_str());
        const std::string what = "Restoring the istore of uid " + uid_text;
        ProgressToSink to{sink, user, what.c_str()};
        restored = zv::restore_archive(through_fd.c_str(), work.path().c_str(), "t",
                                       sink ? on_progress : nullptr, &to);
        tell(sink, user, ZV_RESTORE_EVENT_DONE, what.c_str());
    }
    if (!check.problem().empty()) {
        message = format("Cannot restore the istore of uid %u from %s: %s; nothing was changed",
                         uid, from, check.problem().c_str());
        return check.out_of_memory() ? ZV_CHECKED_RESTORE_NO_MEMORY : ZV_CHECKED_RESTORE_REFUSED;
    }
    if (!made) {
        message = format("Cannot restore the istore of uid %u: no private directory in %s (%s)",
                         uid, zv::layout::kUsr, std::strerror(made_error));
        return ZV_CHECKED_RESTORE_FAILED;
    }
    if (restored != zv::kRestoreOk) {
        message = format("Cannot restore the istore of uid %u: unpacking %s failed", uid, from);
        return ZV_CHECKED_RESTORE_FAILED;
    }
    const std::string unpacked = work.path() + "/t/" + uid_text;
    const char *targets[] = {live.index, live.store, live.links};
    for (int i = 0; i < zv::layout::kTreeCount; ++i) {
        std::string tree = unpacked + "/" + kTrees[i];
        struct stat tree_st;
        if (::lstat(tree.c_str(), &tree_st) != 0 || !S_ISDIR(tree_st.st_mode)) {
            message = format("Cannot restore the istore of uid %u: the backup changed while it "
                             "was read",
                             uid);
            return ZV_CHECKED_RESTORE_FAILED;
        }
    }
    // Nothing of the backup's links tree is kept: the relink makes it anew.
    {
        zv::UniqueFd parent(
            ::open(unpacked.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const char *links = kTrees[zv::layout::kLinks];
        if (!parent || ::renameat(parent.get(), links, parent.get(), "links.old") != 0 ||
            ::mkdirat(parent.get(), links, kTreeMode) != 0) {
            message = format("Cannot restore the istore of uid %u: %s", uid, std::strerror(errno));
            return ZV_CHECKED_RESTORE_FAILED;
        }
    }

    int moved = 0;
    for (; moved < zv::layout::kTreeCount; ++moved) {
        std::string tree = unpacked + "/" + kTrees[moved];
        if (::rename(tree.c_str(), targets[moved]) != 0)
            break;
    }
    if (moved < zv::layout::kTreeCount) {
        int saved = errno;
        for (int i = moved - 1; i >= 0; --i)
            (void)::rename(targets[i], (unpacked + "/" + kTrees[i]).c_str());
        message = format("Cannot restore the istore of uid %u: moving %s into place failed (%s)",
                         uid, targets[moved], std::strerror(saved));
        return ZV_CHECKED_RESTORE_FAILED;
    }
    if (zv_rebuild_index(&live) != 0 || zv_relink_store(&live) != 0) {
        message = format("The istore of uid %u was restored, but its index or links could not be "
                         "made; run 'zvstore -s %u'",
                         uid, uid);
        return ZV_CHECKED_RESTORE_INCOMPLETE;
    }
    // After the relink, which makes the links tree anew.
    for (const char *tree : targets) {
        if (::chown(tree, uid, static_cast<gid_t>(-1)) != 0 || ::chmod(tree, kTreeMode) != 0) {
            message = format("The istore of uid %u was restored, but %s could not be given to "
                             "the uid (%s)",
                             uid, tree, std::strerror(errno));
            return ZV_CHECKED_RESTORE_INCOMPLETE;
        }
    }
    message = format("Restored the istore of uid %u from %s", uid, from);
    return ZV_CHECKED_RESTORE_OK;
}

// Hands `text` to the caller's `message` (NULL when there is none or
// memory runs out).
int give_message(int result, const std::string &text, char **message)
{
    if (!message)
        return result;
    *message = text.empty() ? nullptr : zv::check::heap_copy(text);
    return result;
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
