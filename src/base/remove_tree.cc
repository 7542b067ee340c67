// zv_rmdir_recursive: remove a tree through directory descriptors, so that
// an entry swapped for a symbolic link during the walk is never followed.
// The tree goes whole, hidden entries included: installation unpacks them,
// the mirror carries them, and one left behind would keep every directory
// above it (a package, a stage, an old directory) in place for good.
//
// Subtrees go to the tree pool's workers when there are cores for them. A
// directory handed over is removed by the walk that empties it; one whose
// parent's walk left it before a handed-over subtree below it was done
// stays, and a last walk over what is left (empty directories only, or
// what could not go) finishes the tree.
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tree.h"
#include "base/tree_pool.h"
#include "base/tree_walk.h"
#include "base/unique_fd.h"
#include "base/dir_walk.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// One removal: the top directory `name` of `parent`, and what its own
// removal gave.
struct Removal {
    int parent;
    const char *name;
    int result = -1;
    int error = 0;
    std::atomic<bool> handed_over{false};
};

// Hands the directory entry of the walk over as a subtree of its own: its
// descriptor, a duplicate of its parent's to remove it from, and its
// identity, checked before that removal. False when it is not worth it
// or not possible; the walk then enters it itself.
bool hand_over(zv::TreeWalk &walk, zv::TreePool &pool, Removal &removal, zv::UniqueFd &child)
{
    if (!walk.more_here() || !pool.wants_task())
        return false;
    struct stat st;
    if (::fstat(child.get(), &st) != 0)
        return false;
    zv::UniqueFd parent(::fcntl(walk.fd(), F_DUPFD_CLOEXEC, 0));
    if (!parent)
        return false;
    pool.hand_over(zv::TreeTask{std::move(child), std::move(parent), walk.name(), st.st_dev,
                                st.st_ino});
    removal.handed_over.store(true, std::memory_order_relaxed);
    return true;
}

// Removes the subtree task.dir, then the directory itself from
// task.companion, or for the top one (no companion) from the removal's
// parent: that last removal's result is the whole result. False when a
// directory moved out from under the walk: nothing above it can be
// trusted to be the tree any more.
bool remove_subtree(zv::TreeTask &task, zv::TreePool &pool, Removal &removal)
{
    zv::TreeWalk walk;
    if (!walk.start(std::move(task.dir))) {
        if (!task.companion)
            return false;
        // As a walk that cannot enter a directory goes on: it may still
        // be empty.
        (void)::unlinkat(task.companion.get(), task.name.c_str(), AT_REMOVEDIR);
        return true;
    }
    for (;;) {
        switch (walk.next()) {
        case zv::TreeWalk::Step::Entry:
            if (pool.stopped())
                return true; // another subtree failed: it reports
            if (walk.type() == S_IFDIR) {
                zv::UniqueFd child(::openat(walk.fd(), walk.name(), kDirFlags));
                if (child && hand_over(walk, pool, removal, child))
                    break;
                // One that cannot be entered may still be empty.
                if (!walk.descend(std::move(child)))
                    (void)::unlinkat(walk.fd(), walk.name(), AT_REMOVEDIR);
            } else if (walk.type() != 0) {
                (void)::unlinkat(walk.fd(), walk.name(), 0);
            }
            break;
        case zv::TreeWalk::Step::Leave:
            (void)::unlinkat(walk.fd(), walk.name(), AT_REMOVEDIR);
            break;
        case zv::TreeWalk::Step::Done:
            if (!task.companion) {
                removal.result = ::unlinkat(removal.parent, removal.name, AT_REMOVEDIR);
                removal.error = errno;
                return true;
            }
            {
                // A subtree that is no longer where it was met has moved
                // out of the tree.
                struct stat st;
                if (::fstatat(task.companion.get(), task.name.c_str(), &st,
                              AT_SYMLINK_NOFOLLOW) != 0 ||
                    st.st_dev != task.dev || st.st_ino != task.ino) {
                    errno = ESTALE;
                    return false;
                }
            }
            (void)::unlinkat(task.companion.get(), task.name.c_str(), AT_REMOVEDIR);
            return true;
        case zv::TreeWalk::Step::Error:
            return false;
        }
    }
}

// One removal over the tree pool, or `alone` on this thread.
int remove_once(int parent, const char *name, bool alone, bool &handed_over)
{
    zv::UniqueFd top(::openat(parent, name, kDirFlags));
    if (!top)
        return -1;
    Removal removal{parent, name};
    auto work = [&removal](zv::TreeTask &task, zv::TreePool &pool) {
        return remove_subtree(task, pool, removal);
    };
    if (!zv::TreePool::run(zv::TreeTask(std::move(top)), work, alone))
        return -1;
    handed_over = removal.handed_over.load(std::memory_order_relaxed);
    errno = removal.error;
    return removal.result;
}

} // namespace

int remove_tree_at(int parent, const char *name)
{
    bool handed_over = false;
    int result = remove_once(parent, name, false, handed_over);
    if (result == 0 || !handed_over || errno != ENOTEMPTY)
        return result;
    // Directories whose handed-over subtrees were still going when their
    // own walk left them: only they are left, and what could not go.
    return remove_once(parent, name, true, handed_over);
}

int zv_rmdir_recursive(const char *path)
{
    return remove_tree_at(AT_FDCWD, path);
}
