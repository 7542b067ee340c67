// The record of a stage under way, beside the lock file: where the stage
// came from and what the live trees were at the start, and then, line by
// line, what the operations on the stage did. The commit reads it to
// learn what the transaction changed without comparing whole trees, and
// the abort to undo only that.
//
// The start creates the record before it looks at the journal; every
// change that does not go through the transaction removes it (with the
// journal, see spare.h). A commit that finds its record gone, or not
// begun, keeps no spare. Only root can reach the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "istoreutils/link_changes.h"
#include "transaction/journal.h"

namespace zv::txn {

// One entry at the top of a tree: its name, its kind ('d' directory, 'f'
// regular file, 'l' symbolic link, 'o' anything else) and inode number.
struct TopEntry {
    std::string name;
    char type;
    std::uint64_t ino;
    bool operator==(const TopEntry &) const = default;
};
using TopListing = std::vector<TopEntry>; // by name, in byte order

// Every entry of the directory at `dir` (hidden ones too), not followed
// when a link. False when it cannot be listed.
bool list_top(const char *dir, TopListing &out);
// The same for the open directory `dirfd` (read through a descriptor of
// its own).
bool list_top_at(int dirfd, TopListing &out);

enum class Origin { Spare, Mirror };

struct StageStart {
    Origin origin = Origin::Mirror;
    // As the journal had them (Spare only).
    std::string index_digest;
    std::string installed_digest;
    LinkFacts links;
    // The live roots and their tops when the stage began, and the stage's
    // links root as it began.
    RootStat live[kTreeCount];
    TopListing tops[kTreeCount];
    RootStat stage_links;
};

// What the operations on the stage noted.
struct StageOps {
    // Package directories ("repo", "name") an installation or a removal
    // changed, in the order noted (a package may come twice).
    std::vector<std::pair<std::string, std::string>> touched;
    bool index_deferred = false; // an index rebuild is due at the commit
    bool rescanned = false;      // the index was rebuilt from the whole store
    bool relinked = false;       // the stage's links tree was rebuilt
    // The installed-set file the change prepared for the store it leaves
    // (its digest; empty when none was).
    std::string installed_next;
    // The installed set of the store as it was, read by a change that
    // then changed nothing (its digest; empty when none was).
    std::string installed_same;
    // The stage rolls back the istore's change of this sequence number
    // (0: it does not).
    std::uint64_t rolls_back = 0;
};

// The empty record of a new stage, in place of any earlier one.
bool create_record(const char *path);

// Appends the start of the stage to the record made by create_record.
// False when the record is gone (the spare was dropped meanwhile).
bool begin_record(const char *path, const StageStart &start);

// Appends one note. False when there is no record.
bool append_note(const char *path, std::string_view line);

// Reads a begun record. False when it is missing, not begun or damaged.
bool read_record(const char *path, StageStart &start, StageOps &ops);

// The note lines of the stage operations.
std::string touched_note(const char *repo, const char *name);
inline constexpr std::string_view kIndexDeferredNote = "index-deferred";
inline constexpr std::string_view kRescannedNote = "rescanned";
inline constexpr std::string_view kRelinkedNote = "relinked";
std::string rollback_note(std::uint64_t sequence);
std::string installed_next_note(const std::string &digest, bool unchanged);

} // namespace zv::txn
