// Directories below an open root, by their paths relative to it, for a
// caller that visits many paths in tree order (the links of a version,
// one change after another): the chain of directories to the one asked
// for last is kept, so that the next path costs only the steps that
// differ, not a walk down from the root. No symbolic link is followed on
// the way. Only the last kOpenLevels directories of the chain stay open;
// above them the chain keeps each directory's identity and reopens it as
// ".." of the one below, checked against that identity, so that any depth
// costs a fixed number of descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/unique_fd.h"

namespace zv {

class DirChain {
public:
    static constexpr std::size_t kOpenLevels = 16;

    // `root` stays the caller's and must outlive the chain.
    explicit DirChain(int root) : root_(root) {}

    // The directory `rel` below the root ("" is the root itself), as an
    // O_PATH descriptor that stays valid until the next call; -1 (errno
    // set) when a component is missing, not a directory or a link, or a
    // directory reopened on the way up is not the one left.
    int dir(std::string_view rel);

    // Forgets the chain below the root: for a caller that removed or
    // replaced a directory of it.
    void forget() { levels_.clear(); }

private:
    struct Level {
        std::string name;
        UniqueFd fd; // closed above the last kOpenLevels levels
        dev_t dev = 0;
        ino_t ino = 0;
    };

    int fd_at(std::size_t depth); // the directory of levels_[depth - 1], or the root
    bool climb_to(std::size_t depth);
    bool push(std::string_view name);

    int root_;
    std::vector<Level> levels_;
};

} // namespace zv
