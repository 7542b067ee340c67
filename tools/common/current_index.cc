/*
 * Opens the index file that an index directory's current link names. The link is read and the file
 * opened through one directory descriptor, so both lookups hit the same directory even if its path
 * is swapped meanwhile. fd is set only on Opened.
 */
#include "current_index.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/index_name.h"

namespace zvtools {

CurrentIndex open_current_index(const char *index_dir, zv::UniqueFd &fd, std::string &file)
{
    zv::UniqueFd dir(::open(index_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return errno == ENOENT ? CurrentIndex::NoDirectory : CurrentIndex::BadDirectory;
    char target[256];
    ssize_t n = ::readlinkat(dir.get(), zv::index::kCurrentLink, target, sizeof target);
    if (n < 0)
        return errno == ENOENT ? CurrentIndex::NoLink : CurrentIndex::NotALink;
    const size_t length = static_cast<size_t>(n);
    // readlinkat cuts a long target without an error, so a full buffer may hold part of a name;
    // 255 bytes is the most accepted, which also leaves room for the terminator.
    if (length >= sizeof target)
        return CurrentIndex::NotAnIndexFile;
    target[length] = '\0';
    file = target;
    if (!zv::index::is_file_name(target))
        return CurrentIndex::NotAnIndexFile;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the fstat below then turns away.
    zv::UniqueFd opened(
        ::openat(dir.get(), target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened)
        return CurrentIndex::CannotOpen;
    struct stat st;
    if (::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return CurrentIndex::NotRegular;
    fd = std::move(opened);
    return CurrentIndex::Opened;
}

} // namespace zvtools
