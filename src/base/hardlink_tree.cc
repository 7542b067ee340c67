// hardlink_tree: mirror a tree by hard links, through directory
// descriptors on both sides, so that neither a swapped source entry nor a
// symbolic link planted in the destination is followed.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/unique_fd.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// The destination directory is opened on first use, so that an empty
// source needs no destination at all.
class LazyDir {
public:
    LazyDir(int parent, const char *name) : parent_(parent), name_(name) {}
    int get()
    {
        if (!fd_)
            fd_.reset(::openat(parent_, name_, kDirFlags));
        return fd_.get();
    }

private:
    int parent_;
    const char *name_;
    zv::UniqueFd fd_;
};

int mirror(zv::UniqueFd src_fd, LazyDir &dst)
{
    zv::UniqueDir dir = zv::UniqueDir::adopt(src_fd);
    if (!dir)
        return -1;
    int sfd = dir.fd();
    int result = 0;
    zv::for_each_entry(dir.get(), zv::Hidden::Keep, [&](const dirent &entry) {
        const char *name = entry.d_name;
        // d_type settles files and links; directories need their mode.
        struct stat st;
        st.st_mode = entry.d_type == DT_REG ? S_IFREG : entry.d_type == DT_LNK ? S_IFLNK : 0;
        if (st.st_mode == 0 && ::fstatat(sfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true; // unreadable entries are skipped
        int dfd = dst.get();
        if (S_ISDIR(st.st_mode)) {
            if (dfd < 0 || (::mkdirat(dfd, name, st.st_mode & 0777) != 0 && errno != EEXIST)) {
                result = -1;
                return false;
            }
            zv::UniqueFd child(::openat(sfd, name, kDirFlags));
            if (!child && errno == ENOENT)
                return true; // gone since it was listed: an empty source
            LazyDir child_dst(dfd, name);
            if (!child || mirror(std::move(child), child_dst) != 0) {
                result = -1;
                return false;
            }
        } else if (S_ISLNK(st.st_mode)) {
            zv::PathBuffer<zv::kPathMax> target;
            ssize_t n = ::readlinkat(sfd, name, target.data(), zv::kPathMax - 1);
            if (n < 0)
                return true;
            target.data()[n] = '\0';
            // An entry already at the destination stays as it is.
            if (dfd >= 0)
                (void)::symlinkat(target.c_str(), dfd, name);
        } else {
            if (dfd < 0 || (::linkat(sfd, name, dfd, name, 0) != 0 && errno != EEXIST)) {
                result = -1;
                return false;
            }
        }
        return true;
    });
    return result;
}

} // namespace

int hardlink_tree(const char *src, const char *dst)
{
    // A source that is a symbolic link is not mirrored: a stage would
    // take in whatever it points at, and publish it with the next commit.
    zv::UniqueFd src_fd(::open(src, kDirFlags));
    if (!src_fd)
        return errno == ENOENT ? 0 : -1;
    LazyDir dst_dir(AT_FDCWD, dst);
    return mirror(std::move(src_fd), dst_dir);
}
