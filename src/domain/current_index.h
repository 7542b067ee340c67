// Reading the index file that an index directory's `current` link names.
//
// The directory and `current` belong to the istore's user, and the tools
// may read them as root: the link is read as text and must name a bare
// index file of that directory ("index-..."), which is opened without
// following a link or blocking and must be a regular file, so that no
// other file (one only root may read, a FIFO that would hang the reader,
// a device that never ends) is read in its place. Nor is more read than
// an index can hold, or than the read budget of the istore holds (root
// reads at most that much of one user's istore in one command): a sparse
// file costs its user nothing at any size.
#pragma once

#include <cstddef>
#include <string>

#include "base/read_budget.h"
#include "base/unique_fd.h"

namespace zv {

// A real index holds one short line a package.
inline constexpr std::size_t kMaxIndexFileBytes = 256u << 20;

enum class CurrentIndex {
    Read,
    NoDirectory,     // the index directory does not exist
    BadDirectory,    // it cannot be opened as a directory (errno kept)
    NoLink,          // `current` does not exist
    NotALink,        // `current` is no link
    NotAnIndexFile,  // the link names no index file of the directory
    CannotOpen,      // the index file cannot be opened (errno kept)
    NotRegular,      // the index file is not a regular file
    TooLarge,        // it holds more than index_read_limit gives
    CannotRead,      // reading it failed (errno kept)
};

// The most of an index file that is read with what is left of `budget`:
// kMaxIndexFileBytes, or less when the budget holds less.
std::size_t index_read_limit(const ReadBudget &budget);

// Reads the current index of the index directory `index_dir` into
// `text`; `file` is set to the name the link gives once it is read. The
// index file is opened once, and read through that descriptor alone, only
// when it holds at most index_read_limit(budget) bytes (TooLarge
// otherwise, nothing of it read); what is read is taken from `budget`.
CurrentIndex read_current_index(const char *index_dir, ReadBudget &budget, std::string &text,
                                std::string &file);

// The same without a budget of the istore: at most kMaxIndexFileBytes.
CurrentIndex read_current_index(const char *index_dir, std::string &text, std::string &file);

} // namespace zv
