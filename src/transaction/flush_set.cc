/*
 * Chooses how a file system is to be flushed, then gathers files and directories and makes them
 * durable. A path goes through path_below to tree_at, and a regular file found there reaches
 * file_at, which counts it or hands it to add. That starts the writeback and queues the
 * descriptor; settle_oldest completes members from the front of the queue, and finish drains the
 * rest. Errors set failed_ and are reported by finish alone, so its result must be checked. A call
 * to whole_fs has to come before the members it replaces, as those already queued are still
 * settled.
 */
#include "transaction/flush_set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/beneath.h"
#include "base/dir_walk.h"
#include "base/path_buffer.h"
#include "base/tree_walk.h"

namespace zv::txn {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;
// The type was read by name before the open, so a FIFO put there in between would block it without
// O_NONBLOCK.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | kOpenBaseFlags;
// Open members at once: enough for the writes to overlap, and with the
// walk's own descriptors far below a small descriptor limit.
constexpr std::size_t kWindow = 64;

// Whether the ext4 file system on the device `dev` has a journal: its
// journal thread is named in sysfs ("<none>" without one).
bool ext4_has_journal(dev_t dev)
{
    Path link, target, task;
    link.format("/sys/dev/block/%u:%u", ::major(dev), ::minor(dev));
    char text[4096];
    // The link's last component is the kernel's device name: a target ending in "/block/sda/sda1"
    // gives "sda1". One byte is kept back because readlink does not terminate the text.
    ssize_t n = ::readlink(link.c_str(), text, sizeof text - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *name = std::strrchr(text, '/');
    name = name ? name + 1 : text;
    task.format("/sys/fs/ext4/%s/journal_task", name);
    UniqueFd fd(::open(task.c_str(), O_RDONLY | kOpenBaseFlags));
    if (!fd)
        return false;
    char buf[64];
    ssize_t got = ::read(fd.get(), buf, sizeof buf - 1);
    if (got <= 0)
        return false;
    buf[got] = '\0';
    return std::string_view(buf).find("<none>") == std::string_view::npos;
}

} // namespace

FlushWay flush_way_of(int fd)
{
    struct statfs fs;
    struct stat st;
    if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0)
        return FlushWay::EachMember;
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
        return FlushWay::Volatile;
    if (fs.f_type == XFS_SUPER_MAGIC)
        return FlushWay::OrderedJournal;
    // ext2 and ext3 share this magic number, so it alone does not prove a journal. A failed lookup
    // falls to the way that assumes no ordering.
    if (fs.f_type == EXT4_SUPER_MAGIC && ext4_has_journal(st.st_dev))
        return FlushWay::OrderedJournal;
    return FlushWay::EachMember;
}

FlushWay flush_way_of_dir(const char *path)
{
    UniqueFd fd(::open(path, kDirFlags));
    return fd ? flush_way_of(fd.get()) : FlushWay::EachMember;
}

void FlushSet::add(UniqueFd fd, bool file)
{
    ++members_;
    if (file && ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        failed_ = true;
    // The 65th member pushed settles the first, so at most 65 stay open, and only for a moment.
    window_.push_back(Open{std::move(fd), file});
    if (window_.size() > kWindow)
        settle_oldest();
}

void FlushSet::settle_oldest()
{
    Open member = std::move(window_.front());
    window_.pop_front();
    int rc;
    if (way_ == FlushWay::EachMember)
        rc = ::fsync(member.fd.get());
    else
        rc = ::sync_file_range(member.fd.get(), 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER);
    if (rc != 0)
        failed_ = true;
}

void FlushSet::file_at(int dir, const char *name)
{
    if (counting_) {
        // The count ends at most one past the limit: with 2000 it stops at 2001, enough for the
        // caller's "greater than" test.
        over_ = ++files_ > limit_;
        return;
    }
    UniqueFd fd(::openat(dir, name, kFileFlags));
    if (!fd)
        failed_ = true;
    else
        add(std::move(fd), true);
}

unsigned long FlushSet::count_files(int root, const std::vector<std::string> &rels,
                                    unsigned long limit)
{
    // Directories are no members of a set on the journal: none are kept.
    FlushSet count(FlushWay::OrderedJournal);
    count.counting_ = true;
    count.limit_ = limit;
    for (const std::string &rel : rels)
        count.path_below(root, rel);
    return count.files_;
}

void FlushSet::whole_fs(int fd)
{
    if (way_ == FlushWay::Volatile || whole_)
        return;
    // A duplicate, so the caller may close its own descriptor before finish.
    whole_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!whole_)
        failed_ = true;
}

void FlushSet::dir(int dir)
{
    if (!dirs_are_members())
        return;
    UniqueFd fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!fd) {
        failed_ = true;
        return;
    }
    add(std::move(fd), false);
}

void FlushSet::dir_at(int parent, const char *name)
{
    if (!dirs_are_members())
        return;
    UniqueFd fd(::openat(parent, name, kDirFlags));
    if (!fd) {
        if (errno != ENOENT)
            failed_ = true;
        return;
    }
    add(std::move(fd), false);
}

void FlushSet::tree_at(int parent, const char *name)
{
    if (passing())
        return;
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            failed_ = true;
        return;
    }
    if (S_ISREG(st.st_mode)) {
        file_at(parent, name);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    const bool dirs = dirs_are_members();
    UniqueFd top(::openat(parent, name, kDirFlags));
    // The walk takes ownership of `top`, so the set needs a descriptor of its own to fsync later.
    UniqueFd member(top && dirs ? ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0) : -1);
    TreeWalk walk;
    if (!top || (dirs && !member) || !walk.start(std::move(top))) {
        failed_ = true;
        return;
    }
    if (member)
        add(std::move(member), false);
    while (!passing()) {
        TreeWalk::Step step = walk.next();
        if (step == TreeWalk::Step::Done)
            return;
        if (step == TreeWalk::Step::Error) {
            failed_ = true;
            return;
        }
        if (step != TreeWalk::Step::Entry)
            continue;
        if (S_ISDIR(walk.type())) {
            UniqueFd dir(::openat(walk.fd(), walk.name(), kDirFlags));
            UniqueFd sub(dir && dirs ? ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0) : -1);
            if (!dir || (dirs && !sub) || !walk.descend(std::move(dir))) {
                failed_ = true;
                // Only this subtree is skipped; the walk goes on with its siblings, and finish
                // will return false.
                continue;
            }
            if (sub)
                add(std::move(sub), false);
        } else if (S_ISREG(walk.type())) {
            file_at(walk.fd(), walk.name());
        }
    }
}

void FlushSet::path_below(int root, const std::string &rel)
{
    if (passing())
        return;
    // "a/b/c" gives the parent "a/b" and the name "c"; without a slash the root itself is the
    // parent.
    std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        dir(root);
        tree_at(root, rel.c_str());
        return;
    }
    UniqueFd parent(open_beneath(root, rel.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY, 0,
                                 BeneathMode::Components));
    if (!parent) {
        if (errno != ENOENT && errno != ENOTDIR)
            failed_ = true;
        return;
    }
    // Added before the name is looked up: when the entry was removed, tree_at finds nothing, yet
    // the removal still has to be made durable through the parent.
    dir(parent.get());
    tree_at(parent.get(), rel.c_str() + slash + 1);
}

bool FlushSet::finish()
{
    if (whole_ && ::syncfs(whole_.get()) != 0)
        failed_ = true;
    // The queue is drained even after a failure, so the remaining members are still flushed.
    while (!window_.empty())
        settle_oldest();
    return !failed_;
}

} // namespace zv::txn
