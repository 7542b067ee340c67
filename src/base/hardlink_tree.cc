// hardlink_tree: mirror a tree by hard links, through directory
// descriptors on both sides, so that neither a swapped source entry nor a
// symbolic link planted in the destination is followed. Subtrees go to
// the tree pool's workers when there are cores for them.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/tree_pool.h"
#include "base/tree_walk.h"
#include "base/unique_fd.h"
#include "base/dir_walk.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// Mirrors one entry of the source directory walk.fd(0) into walk.fd(1)
// (-1 when the destination directory could not be had). Returns false at
// a failure that ends the mirror.
bool mirror_entry(zv::TreeWalk &walk, zv::TreePool &pool, zv::PathBuffer<zv::kPathMax> &target)
{
    const int sfd = walk.fd(0), dfd = walk.fd(1);
    const char *name = walk.name();
    const mode_t type = walk.type();
    if (type == 0)
        return true; // unreadable entries are skipped
    if (type == S_IFDIR) {
        zv::UniqueFd child(::openat(sfd, name, kDirFlags));
        if (!child)
            return errno == ENOENT; // gone since it was listed: an empty source
        struct stat st;
        if (dfd < 0 || ::fstat(child.get(), &st) != 0)
            return false;
        // The new directory comes back open; one that stands there
        // already is opened as it is.
        zv::UniqueFd child_dst(make_dir_open_at(dfd, name, st.st_mode & 0777));
        if (!child_dst && errno == EEXIST)
            child_dst.reset(::openat(dfd, name, kDirFlags));
        if (!child_dst)
            return false;
        // Handed over only when this walk has more to do here itself.
        if (walk.more_here() && pool.wants_task()) {
            pool.hand_over(zv::TreeTask(std::move(child), std::move(child_dst)));
            return true;
        }
        return walk.descend(std::move(child), std::move(child_dst));
    }
    if (type == S_IFLNK) {
        // A symbolic link is hard-linked like any file (linkat does not
        // follow it): one call, and the mirror keeps its owner. Where the
        // file system refuses, it is copied by its target text. A link
        // that cannot be carried fails the mirror as a file does: a
        // package's own links live in the store, and a stage without one
        // would lose it at the commit.
        if (dfd < 0)
            return false;
        if (::linkat(sfd, name, dfd, name, 0) == 0 || errno == EEXIST)
            return true;
        ssize_t n = ::readlinkat(sfd, name, target.data(), zv::kPathMax - 1);
        if (n < 0)
            return true; // unreadable links are skipped
        target.data()[n] = '\0';
        // An entry already at the destination stays as it is.
        return ::symlinkat(target.c_str(), dfd, name) == 0 || errno == EEXIST;
    }
    return dfd >= 0 && (::linkat(sfd, name, dfd, name, 0) == 0 || errno == EEXIST);
}

// Mirrors one subtree: the pair task.dir (source) and task.companion.
bool mirror_subtree(zv::TreeTask &task, zv::TreePool &pool)
{
    zv::TreeWalk walk;
    if (!walk.start(std::move(task.dir), std::move(task.companion)))
        return false;
    zv::PathBuffer<zv::kPathMax> target;
    for (;;) {
        switch (walk.next()) {
        case zv::TreeWalk::Step::Entry:
            if (pool.stopped())
                return true; // another subtree failed: it reports
            if (!mirror_entry(walk, pool, target))
                return false;
            break;
        case zv::TreeWalk::Step::Leave:
            break;
        case zv::TreeWalk::Step::Done:
            return true;
        case zv::TreeWalk::Step::Error:
            return false;
        }
    }
}

} // namespace

int hardlink_tree(const char *src, const char *dst)
{
    // A source that is a symbolic link is not mirrored: a stage would
    // take in whatever it points at, and publish it with the next commit.
    zv::UniqueFd src_fd(::open(src, kDirFlags));
    if (!src_fd)
        return errno == ENOENT ? 0 : -1;
    // A missing destination matters only when there is something to put
    // in it: the first entry then fails.
    zv::TreeTask top{std::move(src_fd), zv::UniqueFd(::open(dst, kDirFlags))};
    return zv::TreePool::run(std::move(top), mirror_subtree) ? 0 : -1;
}

int hardlink_tree_at(int src_fd, int dst_fd)
{
    zv::UniqueFd src(::openat(src_fd, ".", kDirFlags));
    zv::UniqueFd dst(::openat(dst_fd, ".", kDirFlags));
    if (!src || !dst)
        return -1;
    zv::TreeTask top{std::move(src), std::move(dst)};
    return zv::TreePool::run(std::move(top), mirror_subtree) ? 0 : -1;
}
