// zv_link_pkg: publish the regular files of one version directory as
// symbolic links in the links tree.
//
// The walk is iterative over a fixed stack of pending directories. On the
// store side every pending subdirectory is opened with O_NOFOLLOW and
// entries are typed without following links, so a symbolic link planted
// in a version directory is never entered. On the links side everything
// is made relative to one descriptor of the links root, resolving each
// directory on the way without following a link: the links tree may
// belong to the istore's user while root links into it, and a link the
// user plants there (etc -> /etc) must not send a link or a removal
// outside the tree. The directory that receives consecutive links is held
// open, so that a link costs one call relative to it instead of a
// directory chain: in a user's istore root lends the walking thread's
// filesystem uid to the user, so that links are born the user's without
// a chown each, and takes it back for each directory it makes (those stay
// root's; see ThreadFsUid).
#include "istoreutils/link_farm.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beneath.h"
#include "base/pending_stack.h"
#include "base/dir_walk.h"
#include "domain/layout.h"
#include "base/path_buffer.h"
#include "base/thread_fsuid.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "domain/link_mapping.h"
#include "istoreutils/link_changes.h"
#include "istoreutils/link_plan.h"

namespace {

using zv::OwnedPath;
using zv::PendingStack;

constexpr mode_t kLinkDirMode = zv::layout::kOpenMode;
constexpr int kDirPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// Tells `changes` (when there are any to keep) of every directory of the
// chain `rel`, from the top: a chain made in one call may have made any
// of them, and making one that stood there already changes nothing.
void note_chain(zv::LinkChanges *changes, const char *rel, std::size_t len)
{
    if (!changes)
        return;
    for (std::size_t i = 1; i <= len; ++i)
        if (i == len || rel[i] == '/')
            changes->made_dir(std::string_view(rel, i));
}

// The links root, opened without following a link when first needed, so
// that a version with nothing to link creates nothing. A missing root is
// made first, as the chain of its first directory would make it; a root
// that is a symbolic link cannot be opened, and then nothing is linked.
class LinksRoot {
public:
    // `fd` >= 0: a root the caller holds open; otherwise `path` is opened.
    // `mode`: the mode of a live links tree of the context's istore.
    LinksRoot(const char *path, int fd, mode_t mode) : path_(path), borrowed_(fd), mode_(mode) {}

    // What is made is made as root, whatever `owner` lends.
    int get(zv::ThreadFsUid &owner)
    {
        if (borrowed_ >= 0)
            return borrowed_;
        if (!tried_) {
            tried_ = true;
            (void)owner.create_as_user(false);
            fd_.reset(open_or_make_path(path_, kDirPathFlags, mode_));
        }
        return fd_.get();
    }

private:
    const char *path_;
    int borrowed_;
    mode_t mode_;
    bool tried_ = false;
    zv::UniqueFd fd_;
};

// The links-tree directory of the last link made, open, by its path
// relative to the links root. It stands for a chain already made: the
// walk never removes a directory and only ever replaces entries below
// this one, so making the chain again would change nothing while the
// path stays the same.
class LinkParent {
public:
    // The directory `rel` below the root (empty: the root itself), made
    // on the way unless it is the one held. -1 when the chain failed, a
    // symbolic link or a file standing in its way included.
    // `made` may hold the directory already (the last one made).
    // A chain made is told to `changes`; it is made as root.
    int ensure(LinksRoot &root, const char *rel, std::size_t len, const LinkParent &made,
               zv::ThreadFsUid &owner, zv::LinkChanges *changes)
    {
        if (int fd = held(rel, len); fd >= 0)
            return fd;
        fd_.reset();
        if (int fd = made.held(rel, len); fd >= 0) {
            adopt(rel, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            return fd_.get();
        }
        int base = root.get(owner);
        if (base < 0)
            return -1;
        (void)owner.create_as_user(false);
        fd_.reset(zv::make_dirs_beneath(base, rel, kLinkDirMode));
        if (fd_) {
            path_.copy(rel);
            note_chain(changes, rel, len);
        }
        return fd_.get();
    }

    // Holds `fd` (owned from now on) as the directory `rel`.
    void adopt(const char *rel, int fd)
    {
        fd_.reset(fd);
        if (fd_)
            path_.copy(rel);
    }

    // The descriptor of `rel` when it is the directory held, else -1.
    int held(const char *rel, std::size_t len) const
    {
        if (fd_ && path_.size() == len && std::memcmp(path_.c_str(), rel, len) == 0)
            return fd_.get();
        return -1;
    }

private:
    zv::Path path_;
    zv::UniqueFd fd_;
};

// Splits a path relative to the links root at its last "/" for the time
// of a call: the parent chain on the left, the entry's own name on the
// right. Without a "/" the parent is the root itself (empty).
class SplitLink {
public:
    explicit SplitLink(char *rel) : text_(rel)
    {
        slash_ = std::strrchr(text_, '/');
        if (slash_)
            *slash_ = '\0';
    }
    ~SplitLink()
    {
        if (slash_)
            *slash_ = '/';
    }
    SplitLink(const SplitLink &) = delete;
    SplitLink &operator=(const SplitLink &) = delete;

    const char *parent() const { return slash_ ? text_ : ""; }
    std::size_t parent_len() const
    {
        return slash_ ? static_cast<std::size_t>(slash_ - text_) : 0;
    }
    const char *name() const { return slash_ ? slash_ + 1 : text_; }

private:
    char *text_;
    char *slash_ = nullptr;
};

// The part of a link path below the links root (`root_len` bytes of it).
// A path cut at the root's own end has nothing below it.
char *below_root(zv::Path &link, std::size_t root_len)
{
    return link.size() > root_len ? link.data() + root_len + 1 : link.data() + link.size();
}

// The links-tree directory for a directory of the version; false when it
// could not be made or opened, which the caller may pass over (the links
// below it then decide). The directory made stays
// open in `made`, so that the next level below it, and the links in it,
// need not resolve the whole chain from the root again: a deep version
// costs a few calls per level, not a walk down from the root for each.
// With `existing`, the directory is expected to stand there already (a
// relink into the tree it rebuilds): it is opened first, and made only
// when missing. What is made is told to `changes`.
bool make_link_dir(LinksRoot &root, const LinkParent &parent, LinkParent &made, char *rel,
                   bool existing, zv::ThreadFsUid &owner, zv::LinkChanges *changes)
{
    int child = -1;
    bool chain_made = false;
    bool created = false;
    {
        SplitLink split(rel);
        int fd = -1;
        if (split.parent_len() == 0)
            fd = root.get(owner);
        else if ((fd = parent.held(split.parent(), split.parent_len())) < 0)
            fd = made.held(split.parent(), split.parent_len());
        if (fd >= 0) {
            // The chain above is made: only the last directory is missing.
            if (existing)
                child = ::openat(fd, split.name(), kDirPathFlags);
            // A new directory comes back open; one made meanwhile is
            // opened as it is.
            if (child < 0) {
                (void)owner.create_as_user(false);
                child = make_dir_open_at(fd, split.name(), kLinkDirMode);
                if (child >= 0)
                    created = true;
                else
                    child = ::openat(fd, split.name(), kDirPathFlags);
            }
            chain_made = true;
        }
    }
    // `rel` is whole again here.
    if (chain_made) {
        if (created && changes)
            changes->made_dir(rel);
        made.adopt(rel, child);
        return child >= 0;
    }
    int base = root.get(owner);
    if (base < 0)
        return false;
    (void)owner.create_as_user(false);
    child = zv::make_dirs_beneath(base, rel, kLinkDirMode);
    made.adopt(rel, child);
    note_chain(changes, rel, std::strlen(rel));
    return child >= 0;
}

// Whether the entry `name` of `fd` is a symbolic link to `target`, so
// that a relink keeping what is right need not make it again.
bool link_is(int fd, const char *name, const char *target)
{
    char text[zv::kPathMax];
    ssize_t n = ::readlinkat(fd, name, text, sizeof text);
    std::size_t len = std::strlen(target);
    return n >= 0 && static_cast<std::size_t>(n) == len && std::memcmp(text, target, len) == 0;
}

// What make_link does with an entry that stands at the link path: replace
// it, keep it when it is the very link (else replace it), or give up.
enum class Taken { Replace, KeepRight, Fail };

// Replaces whatever file or link stands at `rel` below the links root by
// a link to `target`, owned by `uid` when `hand_over` (a link made for
// this process's own uid is its already): born the user's where `owner`
// can lend the thread's filesystem uid, else handed over. Returns false
// when the link cannot be created, a parent chain that cannot be made
// included, and with Taken::Fail when an entry stands there (errno
// EEXIST).
bool make_link(LinksRoot &root, LinkParent &parent, const LinkParent &made, char *rel,
               const char *target, uid_t uid, bool hand_over, Taken taken,
               zv::ThreadFsUid &owner, zv::LinkChanges *changes)
{
    SplitLink split(rel);
    int fd = parent.ensure(root, split.parent(), split.parent_len(), made, owner, changes);
    if (fd < 0)
        return false;
    const bool born_theirs = hand_over && owner.create_as_user(true);
    const bool keep = taken == Taken::KeepRight;
    // Usually nothing stands there yet (the links tree is new or the path
    // is), so what stands there is only read (for `keep`) or removed when
    // the creation meets an entry; a directory there makes both fail, as
    // removing first would.
    if (::symlinkat(target, fd, split.name()) != 0) {
        // A right link stays whatever kept the creation from happening (a
        // full file system included).
        const int error = errno;
        if (keep && link_is(fd, split.name(), target))
            return true;
        if (error != EEXIST || taken == Taken::Fail) {
            errno = error;
            return false;
        }
        (void)::unlinkat(fd, split.name(), 0);
        if (::symlinkat(target, fd, split.name()) != 0)
            return false;
    }
    // Only root can hand the link over; any other caller owns it already.
    if (hand_over && !born_theirs &&
        ::fchownat(fd, split.name(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
    }
    if (changes) {
        // Whole again for the note.
        std::string whole(split.parent(), split.parent_len());
        if (!whole.empty())
            whole += '/';
        whole += split.name();
        changes->made_link(whole);
    }
    return true;
}

// The directories of the walk. The version directory itself is the one
// the caller walked to when it hands over its descriptor, else it is
// opened by its path, which may pass through a link. Its subdirectories
// are opened beneath it with no link on the way: in a user's store a
// directory listed a moment ago may be a link by now.
class WalkedDirs {
public:
    WalkedDirs(const char *version_dir, int version_fd)
        : top_(version_fd >= 0
                   ? ::openat(version_fd, ".", O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags)
                   : ::open(version_dir, O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags)),
          how_(top_ && zv::openat2_works(top_.get()) ? zv::BeneathMode::Openat2
                                                     : zv::BeneathMode::Components),
          version_len_(std::strlen(version_dir))
    {
    }

    // `path` is the version directory's path or one below it.
    zv::DirStream open(const char *path) const
    {
        if (!top_)
            return zv::DirStream(zv::UniqueFd());
        const char *rel = std::strlen(path) > version_len_ ? path + version_len_ + 1 : ".";
        return zv::DirStream(zv::UniqueFd(
            zv::open_beneath(top_.get(), rel, O_RDONLY | O_DIRECTORY, 0, how_)));
    }

private:
    zv::UniqueFd top_;
    zv::BeneathMode how_;
    std::size_t version_len_;
};

int link_version(const zv_context *ctx, LinksRoot &root, const char *version_dir, LinkWay way,
                 zv::LinkRecorder *plan, int version_fd, DirectoriesFirst *first,
                 zv::LinkChanges *changes)
{
    const std::size_t version_len = std::strlen(version_dir);
    const std::size_t root_len = std::strlen(ctx->links);
    const uid_t uid = ctx->uid;
    const bool hand_over = uid != ::geteuid();

    PendingStack pending; // 4096 pointers on this frame; the copies on the heap
    LinkParent link_parent;
    LinkParent made_dir;
    zv::Path entry_path;
    zv::Path link;

    OwnedPath current(::strdup(version_dir));
    if (!current)
        return -1;
    const WalkedDirs dirs(version_dir, version_fd);
    // Links born the user's; the directories are made as root.
    zv::ThreadFsUid owner(hand_over && way != LinkWay::Plan ? uid : 0);
    const bool fresh = way == LinkWay::Fresh;
    const Taken taken = fresh                         ? Taken::Fail
                        : way == LinkWay::KeepRight ? Taken::KeepRight
                                                    : Taken::Replace;
    // A fresh linking stops at the first path that is taken: an entry at a
    // link path, a file or link where a directory goes.
    bool clash = false;
    auto stop_if_taken = [&] {
        clash = fresh && (errno == EEXIST || errno == ENOTDIR || errno == ELOOP);
    };
    for (;;) {
        if (zv::DirStream dir = dirs.open(current.get())) {
            int dfd = dir.fd();
            entry_path.copy(current.get());
            const std::size_t base_len = entry_path.size();
            bool failed = false;
            zv::for_each_entry(dir, zv::Hidden::Skip, [&](const dirent &entry) {
                mode_t type = zv::entry_type_nofollow(dfd, entry);
                // A symbolic link of the package is published like a file:
                // the entry points at the stored link, so that a relative
                // target resolves inside the version directory.
                if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK)
                    return true;
                entry_path.pop(base_len);
                (void)entry_path.push(entry.d_name);
                // The link path as "%s/%s" forms it (and cuts it), then
                // taken relative to the root.
                zv::link_path_of(ctx->links, entry_path.c_str(), version_len, link);
                char *rel = below_root(link, root_len);
                const std::size_t rel_len = std::strlen(rel);
                if (type == S_IFDIR) {
                    if (plan)
                        plan->add_dir(rel, rel_len);
                    if (way != LinkWay::Plan &&
                        !make_link_dir(root, link_parent, made_dir, rel,
                                       way == LinkWay::KeepRight, owner, changes) &&
                        (way == LinkWay::NoClash || fresh)) {
                        stop_if_taken();
                        failed = true;
                        return false;
                    }
                    // Past the limit the directory stays empty in the
                    // links tree; nothing reports it.
                    if (!pending.full()) {
                        OwnedPath copy(::strdup(entry_path.c_str()));
                        if (!copy) {
                            failed = true;
                            return false;
                        }
                        pending.push(std::move(copy));
                    }
                    return true;
                }
                if (plan)
                    plan->add_link(rel, rel_len, type == S_IFLNK);
                if (way == LinkWay::Plan)
                    return true;
                if (way == LinkWay::DirectoriesFirst && first->plan.has_dir(rel, rel_len)) {
                    if (first->count++ == 0) {
                        first->first_entry = entry_path.c_str();
                        first->first_link = rel;
                    }
                    return true;
                }
                if (!make_link(root, link_parent, made_dir, rel, entry_path.c_str(), uid,
                               hand_over, taken, owner, changes)) {
                    stop_if_taken();
                    failed = true;
                    return false;
                }
                return true;
            });
            if (failed)
                return clash ? 1 : -1;
        }
        if (pending.empty())
            return 0;
        current = pending.pop();
    }
}

} // namespace

int zv_link_pkg(const zv_context *ctx, const char *version_dir)
{
    if (!ctx || !version_dir)
        return -1;
    LinksRoot root(ctx->links, -1, zv::layout::tree_mode(ctx->scope));
    return link_version(ctx, root, version_dir, LinkWay::Replace, nullptr, -1, nullptr, nullptr);
}

int zv_link_pkg_at(const zv_context *ctx, int links_fd, const char *version_dir, int version_fd)
{
    return link_pkg_way(ctx, links_fd, version_dir, LinkWay::Replace, nullptr, version_fd);
}

int link_pkg_way(const zv_context *ctx, int links_fd, const char *version_dir, LinkWay way,
                 zv::LinkRecorder *plan, int version_fd, DirectoriesFirst *first,
                 zv::LinkChanges *changes)
{
    if (!ctx || !version_dir || (way == LinkWay::Plan ? !plan : links_fd < 0) ||
        (plan && way != LinkWay::Plan && way != LinkWay::Fresh) ||
        (way == LinkWay::DirectoriesFirst && !first))
        return -1;
    LinksRoot root(ctx->links, links_fd, zv::layout::tree_mode(ctx->scope));
    return link_version(ctx, root, version_dir, way, plan, version_fd, first, changes);
}
