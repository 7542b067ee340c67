// The judgement of a backup as it is read: the checked restore unpacks a
// member only once it has passed, and moves nothing out of its private
// directory unless the whole archive was read through cleanly and held
// each of the three trees.
//
// The library's restore unpacks what precedes the first damage and
// reports success, and it skips what it must not write; so whether a
// backup is whole and of this uid is judged here.
#pragma once

#include <string>

struct archive_entry;

namespace zv::check {

// Which of the tree directories (index, store, links) have been met,
// and which tree holds the member judged last (-1: the uid's directory
// itself).
struct TreesSeen {
    bool seen[3] = {};
    int last = -1;
};

// Why the member cannot belong to a backup of `uid_text` (a user's uid,
// its trees below "<uid>/"; empty: the system istore, its trees at the
// top, as zv_backup_system names them), or empty when
// it can; marks the tree directory it is in `trees`, and the tree it lies
// in. Names in the text are shown with line_safe.
std::string member_problem(struct archive_entry *entry, const std::string &uid_text,
                           TreesSeen &trees);

// At the end of the archive: why it is no whole backup of `uid_text` for
// want of a tree, or empty.
std::string missing_tree(const TreesSeen &trees, const std::string &uid_text);

// A member's name as messages show it: quoted, with the bytes that
// line_safe writes as "\xHH".
std::string shown_member(const char *name);

} // namespace zv::check
