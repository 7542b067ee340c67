// Directory listing helpers shared by every walk of the library.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
