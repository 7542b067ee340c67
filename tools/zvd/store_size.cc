/*
 * Measures disk use for a uid's store by walking its tree through directory descriptors, and the
 * size of a single open file. Both give 0 when they cannot examine what they were asked about, so
 * a caller cannot tell that from empty.
 */
#include "store_size.h"

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "base/tree_walk.h"
#include "base/unique_fd.h"

namespace zvd {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

} // namespace

// The walk stops at the first directory it cannot list: the size counted
// so far stands.
uint64_t store_size(uint32_t uid)
{
    const std::string store = "/zarvane/usr/store/" + std::to_string(uid);
    zv::UniqueFd top(::open(store.c_str(), kDirFlags));
    struct stat top_st;
    zv::TreeWalk walk;
    // The order matters: fstat needs `top` before it is moved into the walk, and its device number
    // marks the file system to stay on.
    if (!top || ::fstat(top.get(), &top_st) != 0 || !walk.start(std::move(top)))
        return 0;
    std::set<std::pair<dev_t, ino_t>> seen;
    uint64_t bytes = 0;
    for (zv::TreeWalk::Step step = walk.next(); step == zv::TreeWalk::Step::Entry ||
                                                step == zv::TreeWalk::Step::Leave;
         step = walk.next()) {
        if (step != zv::TreeWalk::Step::Entry)
            continue;
        struct stat st;
        if (::fstatat(walk.fd(), walk.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != top_st.st_dev)
            continue;
        // Directories are descended into but add no blocks of their own.
        if (S_ISDIR(st.st_mode)) {
            (void)walk.descend(zv::UniqueFd(::openat(walk.fd(), walk.name(), kDirFlags)));
        } else if (seen.insert({st.st_dev, st.st_ino}).second) {
            // st_blocks counts units of 512 bytes whatever the file system's block size: a file of
            // 8 blocks adds 4096 bytes, once, even with three hard links. A sparse file counts
            // only what is allocated.
            bytes += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    return bytes;
}

uint64_t file_size(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace zvd
