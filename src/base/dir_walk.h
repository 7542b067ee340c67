// Directory listing helpers shared by every walk of the library.
#pragma once

#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "base/unique_fd.h"

namespace zv {

// The walks over the istore trees skip every name beginning with "."
// (hidden entries and the two dot entries); the mirror and the backup
// writer skip only "." and "..".
enum class Hidden { Skip, Keep };

inline bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

inline bool skipped_name(const char *name, Hidden hidden)
{
    return hidden == Hidden::Skip ? name[0] == '.' : is_dot_or_dotdot(name);
}

// Calls fn(const dirent &) for each entry in listing order that the policy
// does not skip; fn returns false to stop the listing.
template <class Fn>
void for_each_entry(DIR *dir, Hidden hidden, Fn &&fn)
{
    while (struct dirent *entry = ::readdir(dir)) {
        if (skipped_name(entry->d_name, hidden))
            continue;
        if (!fn(*entry))
            return;
    }
}

// A directory listing read with getdents64 straight into a buffer of its
// own. It owns the descriptor, allocates nothing, and spares the checks
// that fdopendir makes on every descriptor (an fstat and two fcntl calls),
// which linking and relinking would pay once per directory of the store.
// Entries come in the same order as through readdir. The buffer makes it
// large (8 KB): it suits walks with a fixed number of open levels, not
// recursion as deep as a tree.
class DirStream {
public:
    DirStream() = default;
    explicit DirStream(UniqueFd fd) : fd_(std::move(fd)) {}
    DirStream(const DirStream &) = delete;
    DirStream &operator=(const DirStream &) = delete;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

    // The next entry, "." and ".." included; null at the end of the
    // directory or on a read error.
    const dirent *next()
    {
        if (pos_ >= end_) {
            ssize_t n = ::getdents64(fd_.get(), buf_, sizeof buf_);
            if (n <= 0)
                return nullptr;
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        auto *entry = reinterpret_cast<const dirent *>(buf_ + pos_);
        pos_ += entry->d_reclen;
        return entry;
    }

private:
    // getdents64 fills records laid out as the C library's 64-bit dirent.
    static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8,
                  "dirent must be the 64-bit record of getdents64");

    UniqueFd fd_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    alignas(dirent) char buf_[8192];
};

template <class Fn>
void for_each_entry(DirStream &dir, Hidden hidden, Fn &&fn)
{
    while (const dirent *entry = dir.next()) {
        if (skipped_name(entry->d_name, hidden))
            continue;
        if (!fn(*entry))
            return;
    }
}

// File type bits (S_IFDIR, S_IFREG, ...) of an entry, without following a
// symbolic link: d_type when the file system reports it, fstatat otherwise.
// Returns 0 when the type cannot be read.
inline mode_t entry_type_nofollow(int dirfd, const dirent &entry)
{
    switch (entry.d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    default: break;
    }
    struct stat st;
    if (::fstatat(dirfd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

} // namespace zv
