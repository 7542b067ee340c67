// zv_link_pkg: publish the regular files of one version directory as
// symbolic links in the links tree.
//
// The walk is iterative over a fixed stack of pending directories. On the
// store side every pending subdirectory is opened with O_NOFOLLOW and
// entries are typed without following links, so a symbolic link planted
// in a version directory is never entered. On the links side the
// directory that receives consecutive links is held open, so that a link
// costs three calls relative to it instead of a directory chain and three
// full-path lookups.
#include "istoreutils/link_farm.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "istoreutils/link_mapping.h"
#include "istoreutils/pending_stack.h"
#include "transaction/dir_walk.h"
#include "transaction/path_buffer.h"
#include "transaction/tree.h"
#include "transaction/unique_fd.h"

namespace {

using zv::OwnedPath;
using zv::PendingStack;

constexpr mode_t kLinkDirMode = 0700;

// The links-tree directory of the last link made, open. It stands for a
// chain that make_path has created: the walk never removes a directory
// and only ever replaces entries below this one, so making the chain
// again would change nothing while the path stays the same.
class LinkParent {
public:
    // make_path(dir) unless `dir` is the directory held; then a
    // descriptor of it, or -1 when the chain failed or cannot be opened.
    int ensure(const char *dir, std::size_t len)
    {
        if (fd_ && path_.size() == len && std::memcmp(path_.c_str(), dir, len) == 0)
            return fd_.get();
        // A directory that opens is a chain made already, where make_path
        // would only meet EEXIST.
        fd_.reset(::open(dir, O_PATH | O_DIRECTORY | zv::kOpenBaseFlags));
        if (!fd_) {
            if (make_path(dir, kLinkDirMode) != 0)
                return -1;
            fd_.reset(::open(dir, O_PATH | O_DIRECTORY | zv::kOpenBaseFlags));
        }
        if (fd_)
            path_.copy(dir);
        return fd_.get();
    }

    // The descriptor of `dir` when it is the directory held, else -1.
    int held(const char *dir, std::size_t len) const
    {
        if (fd_ && path_.size() == len && std::memcmp(path_.c_str(), dir, len) == 0)
            return fd_.get();
        return -1;
    }

private:
    zv::Path path_;
    zv::UniqueFd fd_;
};

// Splits a link path at its last "/" for the time of a call: the parent
// chain on the left, the link's own name on the right.
class SplitLink {
public:
    explicit SplitLink(zv::Path &link) : text_(link.data())
    {
        slash_ = std::strrchr(text_, '/');
        if (slash_)
            *slash_ = '\0';
    }
    ~SplitLink() { restore(); }
    SplitLink(const SplitLink &) = delete;
    SplitLink &operator=(const SplitLink &) = delete;

    bool ok() const { return slash_ != nullptr; }
    const char *parent() const { return text_; }
    std::size_t parent_len() const { return static_cast<std::size_t>(slash_ - text_); }
    const char *name() const { return slash_ + 1; }
    void restore()
    {
        if (slash_)
            *slash_ = '/';
        slash_ = nullptr;
    }

private:
    char *text_;
    char *slash_ = nullptr;
};

// The links-tree directory for a directory of the version.
void make_link_dir(LinkParent &parent, zv::Path &link)
{
    {
        SplitLink split(link);
        int fd = split.ok() ? parent.held(split.parent(), split.parent_len()) : -1;
        if (fd >= 0) {
            // The chain above is made: make_path would only add the last.
            (void)::mkdirat(fd, split.name(), kLinkDirMode);
            return;
        }
    }
    (void)make_path(link.c_str(), kLinkDirMode);
}

// Replaces whatever file or link stands at `link` by a link to `target`,
// owned by `uid`. Returns false when the link cannot be created.
bool make_link(LinkParent &parent, zv::Path &link, const char *target, uid_t uid)
{
    {
        SplitLink split(link);
        if (split.ok()) {
            // A failing chain is passed over: the link creation decides.
            int fd = parent.ensure(split.parent(), split.parent_len());
            if (fd >= 0) {
                // Usually nothing stands there yet (the links tree is new
                // or the path is new), so the removal is only tried when
                // the creation meets an entry; a directory there makes
                // both fail, as removing first would.
                if (::symlinkat(target, fd, split.name()) != 0) {
                    if (errno != EEXIST)
                        return false;
                    (void)::unlinkat(fd, split.name(), 0);
                    if (::symlinkat(target, fd, split.name()) != 0)
                        return false;
                }
                (void)::fchownat(fd, split.name(), uid, static_cast<gid_t>(-1),
                                 AT_SYMLINK_NOFOLLOW);
                return true;
            }
        }
    }
    (void)::unlink(link.c_str());
    if (::symlink(target, link.c_str()) != 0)
        return false;
    (void)::lchown(link.c_str(), uid, static_cast<gid_t>(-1));
    return true;
}

// Opens a directory of the walk; the version directory itself may be
// reached through a link (the store walk follows them), its
// subdirectories never are.
zv::DirStream open_walked_dir(const char *path, bool top)
{
    int flags = O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags | (top ? 0 : O_NOFOLLOW);
    return zv::DirStream(zv::UniqueFd(::open(path, flags)));
}

} // namespace

int zv_link_pkg(const zv_context *ctx, const char *version_dir)
{
    if (!ctx || !version_dir)
        return -1;
    const std::size_t version_len = std::strlen(version_dir);
    const uid_t uid = ctx->uid;

    PendingStack pending; // 4096 pointers on this frame; the copies on the heap
    LinkParent link_parent;
    zv::Path entry_path;
    zv::Path link;

    OwnedPath current(::strdup(version_dir));
    if (!current)
        return -1;
    bool top = true;
    for (;;) {
        if (zv::DirStream dir = open_walked_dir(current.get(), top)) {
            int dfd = dir.fd();
            entry_path.copy(current.get());
            const std::size_t base_len = entry_path.size();
            bool failed = false;
            zv::for_each_entry(dir, zv::Hidden::Skip, [&](const dirent &entry) {
                mode_t type = zv::entry_type_nofollow(dfd, entry);
                if (type != S_IFDIR && type != S_IFREG)
                    return true;
                entry_path.pop(base_len);
                (void)entry_path.push(entry.d_name);
                zv::link_path_of(ctx->links, entry_path.c_str(), version_len, link);
                if (type == S_IFDIR) {
                    make_link_dir(link_parent, link);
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
                if (!make_link(link_parent, link, entry_path.c_str(), uid)) {
                    failed = true;
                    return false;
                }
                return true;
            });
            if (failed)
                return -1;
        }
        top = false;
        if (pending.empty())
            return 0;
        current = pending.pop();
    }
}
