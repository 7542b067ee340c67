// The private directory a backup is unpacked in before it is moved into
// place: root's, 0700, in /zarvane/usr (the file system of the live
// trees, so that the move is a rename), named ".restore-<uid>-XXXXXX",
// and removed with what it holds when the restore ends. One that a
// restore cut short left behind is found by that name (restore_place.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace zv::check {

// The directory of the unpacked trees inside the private directory: the
// members "<uid>/index", ... land in "<private>/t/<uid>/index", ...
inline constexpr const char *kUnpackedName = "t";

// The marker of a restore that moves its trees into place
// (restore_place.h). It goes first whenever a private directory is
// removed, so that a marker always stands in a whole private directory.
inline constexpr const char *kPlacingMarker = "placing";

// Whether `name` (an entry of /zarvane/usr) is the name of a private
// directory of a restore of `uid`.
bool is_private_dir_name(const char *name, uint32_t uid);

// Removes the private directory `name` of the directory open at `parent`
// (AT_FDCWD for a path), the marker first and durably, then the rest; an
// entry of that name that is no directory is unlinked. Returns 0, or -1
// with errno.
int remove_private_dir_at(int parent, const char *name);

class PrivateDir {
public:
    PrivateDir() = default;
    ~PrivateDir();
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;

    // Makes /zarvane/usr/.restore-<uid>-XXXXXX and opens it; false with
    // errno.
    bool make(uint32_t uid);
    // Makes "<parent>/.restore-XXXXXX" (the system's restore makes it in
    // its stage, which every end of a transaction removes); false with
    // errno.
    bool make_in(const std::string &parent);
    const std::string &path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Leaves the directory in place when the owner goes: it is the only
    // record of trees a failed undo left in place (restore_place.h).
    void keep() { path_.clear(); }

private:
    bool make_named(const std::string &prefix);

    std::string path_;
    UniqueFd fd_;
};

} // namespace zv::check
