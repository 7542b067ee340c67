// The one walk over a whole directory tree, for every operation that
// visits a tree of any depth (removal, the mirror, the backup): an explicit
// stack instead of recursion, and a fixed number of open descriptors
// however deep the tree is.
//
// Each directory is listed whole when it is entered, so its descriptor is
// needed only while the walk works in it or in the levels just below. Past
// kOpenLevels levels the descriptors of the upper directories are closed;
// on the way back up such a directory is reopened as ".." of the one below
// it, and the walk checks that it is the directory it left (device and
// inode recorded on the way down). A directory moved meanwhile would lead
// ".." anywhere, so a mismatch stops the walk with an error.
//
// A walk has one or two lanes: the tree walked, and for the mirror the
// tree that is built alongside, level for level, with its own descriptors
// kept and checked the same way.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/unique_fd.h"

namespace zv {

class TreeWalk {
public:
    static constexpr int kMaxLanes = 2;
    // Levels whose descriptors stay open (per lane).
    static constexpr std::size_t kOpenLevels = 16;

    enum class Step {
        Entry, // an entry of the current directory: name(), type(), fd()
        Leave, // a directory entered with descend() is done: name() is its
               // name in fd(), its parent, open again
        Done,  // the top directory is done
        Error, // a directory could not be listed, or one reopened on the way
               // up is not the one left: the walk is over (errno tells why)
    };

    // Begins at the open directory `top` (and `companion`, the second
    // lane's top directory, or an empty descriptor for one lane).
    // Returns false when `top` cannot be listed (errno tells why).
    bool start(UniqueFd top, UniqueFd companion = UniqueFd());

    // The next step. Entries of a directory come in listing order, "." and
    // ".." left out, every other name (hidden ones too) included.
    Step next();

    // After an Entry that is a directory: enters it, with `companion` as
    // the second lane's directory (empty when that lane has none there).
    // Its entries come next, then its Leave. Returns false when it cannot
    // be listed; then it is not entered and the walk goes on.
    bool descend(UniqueFd child, UniqueFd companion = UniqueFd());

    // The directory of the current entry (or, after Leave, the parent of
    // the directory left) on a lane; -1 when the lane has none there.
    int fd(int lane = 0) const;
    const char *name() const { return current_.c_str(); }
    // The entry's file type bits, read without following a link; 0 when
    // they could not be read.
    mode_t type() const { return type_; }
    // Whether the current directory has entries left after this one: a
    // subdirectory met then is worth handing to another walker.
    bool more_here() const
    {
        return !frames_.empty() && frames_.back().next < frames_.back().entries.size();
    }
    // Levels below the top: 0 for the top directory's own entries.
    std::size_t depth() const { return frames_.empty() ? 0 : frames_.size() - 1; }

private:
    struct Entry {
        std::string name;
        mode_t type;
    };
    struct Lane {
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
        bool present = false; // the lane has a directory at this level
    };
    struct Frame {
        std::string name; // in the parent frame
        Lane lanes[kMaxLanes];
        std::vector<Entry> entries;
        std::size_t next = 0;
    };

    bool push(std::string name, UniqueFd fds[kMaxLanes]);
    bool reopen_parent();

    std::vector<Frame> frames_;
    std::string current_;
    mode_t type_ = 0;
};

} // namespace zv
