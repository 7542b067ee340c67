// Bringing one istore tree to the state of another path by path: what a
// commit does to the trees it keeps as the spare (so that they equal the
// new live trees), and what an abort does to its stage (so that it equals
// the live trees again). Every path is reached below an open root,
// without following a symbolic link on the way or at its end: the live
// trees belong to their users, who may plant links at their tops.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "istoreutils/link_changes.h"

namespace zv {
class DirChain;
}

namespace zv::txn {

// The paths below the store roots `a` and `b` where the two differ, found
// by comparing listings: at the top every entry; below it the package
// directories REPO/NAME named in `touched` (with their version
// directories and the versions' records beside them), or with `whole`
// every repository and package. An entry differs when only one store has
// it, when its kind differs, when it is not a directory and is not the
// same file (inode), and, for a version directory, when its record is
// not the same file (the version was installed again). Paths come out as
// "REPO", "REPO/NAME", "REPO/NAME/VERSION" or "REPO/RECORD", each with
// its parent present in both stores. False when a listing fails.
bool diff_stores(int a, int b, const std::vector<std::pair<std::string, std::string>> &touched,
                 bool whole, std::vector<std::string> &out);

// Makes `to` equal to `from` at each path of `paths` (below both roots,
// parents present in both): what `to` has there is removed, and what
// `from` has there is carried over as the stage mirror carries it (a
// directory made anew with its mode and filled by hard links, anything
// else hard-linked). False at the first path that fails.
bool sync_paths(int from, int to, const std::vector<std::string> &paths);

// Carries what `from` has at `rel` into `to`, where nothing stands, as
// sync_paths carries it; the parents missing in `to` are made first
// (0755, as the store's own). Nothing at `rel` in `from` carries nothing.
bool carry_path(int from, int to, const std::string &rel);

// Removes whatever stands at `rel` below `root`, a directory whole;
// nothing there (or no parent) is no failure.
bool remove_path(int root, const std::string &rel);

// Makes the top of the directory `to` hold the entries of `from`'s top:
// entries of another kind or (but for directories) another file go,
// missing ones are carried over as above. Directories of the same name
// are kept as they are. For the index tree, which is flat.
bool sync_top(int from, int to);

// Applies to the links tree `to` the changes a relink made in `from`,
// where `to` was a copy of `from` as it stood before the relink: removals
// remove, directories are made as the relink makes them (0755), links are
// the same files as in `from` (hard links; a copy of the target text,
// handed to the same owner, where the file system refuses). False at the
// first change that fails.
bool apply_link_changes(int from, int to, const std::vector<LinkChange> &changes);

// apply_link_changes one change at a time, in the order the relink made
// them. With `live`, the relink is still at work in `from` while the
// changes are applied: what `from` holds at a path may already be a later
// state than the change tells, and the changes still to come bring `to`
// there too (a link whose directory has gone again is passed over, as its
// removal is told later); at the end `to` is what apply_link_changes
// makes of it.
class LinkChangeFollower {
public:
    LinkChangeFollower(int from, int to, bool live);
    ~LinkChangeFollower();
    LinkChangeFollower(const LinkChangeFollower &) = delete;
    LinkChangeFollower &operator=(const LinkChangeFollower &) = delete;

    // False when the change cannot be made in `to`.
    bool apply(const LinkChange &change);

private:
    std::unique_ptr<DirChain> src_, dst_;
    bool live_;
};

} // namespace zv::txn
