#include "base/dir_chain.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zv {

namespace {

constexpr int kLevelFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

} // namespace

int DirChain::fd_at(std::size_t depth)
{
    return depth == 0 ? root_ : levels_[depth - 1].fd.get();
}

bool DirChain::climb_to(std::size_t depth)
{
    // The last level is always open. From it, each level above is opened
    // as ".." of the one below when it was closed (and checked to be the
    // directory left), and the one below is closed: the chain is cut to
    // `depth` afterwards, so the descriptors stay as few as they were.
    for (std::size_t d = levels_.size(); d > depth; --d) {
        if (d >= 2 && !levels_[d - 2].fd) {
            Level &parent = levels_[d - 2];
            parent.fd.reset(::openat(levels_[d - 1].fd.get(), "..", kLevelFlags));
            struct stat st;
            if (!parent.fd || ::fstat(parent.fd.get(), &st) != 0 || st.st_dev != parent.dev ||
                st.st_ino != parent.ino) {
                parent.fd.reset();
                errno = ESTALE;
                return false;
            }
        }
        levels_[d - 1].fd.reset();
    }
    levels_.resize(depth);
    return true;
}

bool DirChain::push(std::string_view name)
{
    int parent = fd_at(levels_.size());
    if (parent < 0)
        return false;
    Level level;
    level.name.assign(name);
    level.fd.reset(::openat(parent, level.name.c_str(), kLevelFlags));
    if (!level.fd)
        return false;
    levels_.push_back(std::move(level));
    if (levels_.size() > kOpenLevels) {
        // Only a closed level is ever reopened and checked, so its
        // identity is taken as it closes, not for every level pushed.
        // One that cannot be taken matches nothing: the climb back then
        // starts from the root again.
        Level &closing = levels_[levels_.size() - 1 - kOpenLevels];
        struct stat st;
        if (::fstat(closing.fd.get(), &st) == 0) {
            closing.dev = st.st_dev;
            closing.ino = st.st_ino;
        }
        closing.fd.reset();
    }
    return true;
}

int DirChain::dir(std::string_view rel)
{
    // The components of `rel` that the chain already holds.
    std::size_t depth = 0, pos = 0;
    while (pos < rel.size() && depth < levels_.size()) {
        std::size_t end = rel.find('/', pos);
        std::string_view name = rel.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (name != levels_[depth].name)
            break;
        ++depth;
        pos = end == std::string_view::npos ? rel.size() : end + 1;
    }
    // Up to them (the deepest one kept open first, so that the climb
    // starts from a descriptor), then down the rest.
    if (depth < levels_.size() && !climb_to(depth)) {
        // Not the tree it was: from the root again.
        levels_.clear();
        depth = 0;
        pos = 0;
    }
    while (pos < rel.size()) {
        std::size_t end = rel.find('/', pos);
        std::string_view name = rel.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? rel.size() : end + 1;
        if (name.empty())
            continue;
        if (!push(name))
            return -1;
    }
    return fd_at(levels_.size());
}

} // namespace zv
