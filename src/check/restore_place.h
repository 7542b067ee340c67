// Moving a restored istore into place, and what a restore cut short
// leaves behind.
//
// The three trees, made whole in the private directory (unpacked_trees.h),
// go into place by three renames: the links tree, the store, and the
// index last. Every tool takes an istore without its index tree for
// absent, so the index's rename is the point where the restore takes
// effect, whole: before it the istore is absent, after it complete. A
// marker in the private directory, durable before the first rename,
// records which trees are the restore's, so that the store and links
// trees a process killed before the index's rename left in place are
// taken back by the next sweep, which every later restore, creation and
// deletion of the istore runs under its lock.
#pragma once

#include <cstdint>
#include <string>

namespace zv::check {

class PrivateDir;

// Moves the trees of "<dir>/t/<uid>" into place (none of the live trees
// may exist: the caller holds the istore's lock and has seen to it).
// Empty on success; else why not, with every rename undone, for
// "Cannot restore the istore of uid U: <why>". Where an undo fails, `dir`
// is kept for the next sweep to finish it.
std::string place_trees(PrivateDir &dir, uint32_t uid);

struct Swept {
    // The private directories removed, and whether trees a restore had
    // moved into place were taken back first.
    int removed = 0;
    bool took_back = false;
    // Empty, or what could not be removed or taken back.
    std::string failure;
};

// Whether /zarvane/usr holds a private directory of a restore of `uid`:
// without one there is nothing to sweep, and no lock need be taken. A
// look without the lock, which only a sweep under it may act on.
bool has_leftovers(uint32_t uid);

// Removes every private directory that restores of `uid` left in
// /zarvane/usr, taking back first the trees a restore cut short before
// its index's rename had put in place. The caller holds the istore's
// lock. Error policy: go on past a directory that fails; `failure` names
// the first.
Swept sweep_restores(uint32_t uid);

// The restore of the istore of `uid` has taken effect: its trees are in
// place. Every restore passes here once, in the process that placed the
// trees or, when that one was killed before it could, in the sweep that
// finds them placed (perhaps after later transactions of the istore).
// What must follow every restore of an istore belongs here.
void restore_finished(uint32_t uid);

} // namespace zv::check
