// The trees of a backup, unpacked in the private directory, made into a
// live istore's there, before any of them is moved into place: a links
// tree made anew from the store (a backup holds no links, and its links
// tree is not unpacked), the index rebuilt, every index file and link given to
// the uid, and the three trees the uid's, 0700. So the trees appear in
// place already whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "check/early_links.h"

namespace zv::check {

struct MadeWhole {
    // Empty when the trees were made whole; else what failed, for
    // "Cannot restore the istore of uid U: <failure>".
    std::string failure;
    // Files and links of the store left unlinked because the links tree
    // has a directory at their link path: the first (as a member of the
    // backup, shown as messages show it), its link path, and how many.
    std::string unlinked_member;
    std::string unlinked_at;
    std::size_t unlinked = 0;
};

// Every index file of the unpacked index tree open at `index_fd` is the
// istore's, with the mode of today's: for a user the uid's, 0600, and so
// is every link (`current`); for the system root's, 0644. False with
// errno at the first that cannot be given.
bool give_index_to(int index_fd, int scope, uint32_t uid);

// `unpacked_fd` is the directory "<private>/t/<uid>" holding the
// unpacked index and store trees, whose path is `unpacked`. Nothing outside it is
// changed. The links are made with the targets and paths of the live
// istore of `uid`, where the trees are moved next. `early` says what was
// linked while the store was unpacked (early_links.h).
MadeWhole make_whole(int unpacked_fd, const std::string &unpacked, uint32_t uid,
                     EarlyLinked early = EarlyLinked::No);

} // namespace zv::check
