// Whole small files: read with a size cap, written under a temporary
// name and renamed into place, so that no reader sees half a file.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zvrepo {

enum class ReadResult { Ok, Missing, TooLarge, Failed };

// Reads the regular file `name` below `dirfd` (AT_FDCWD for a path)
// without following a final link, refusing more than `cap` bytes. Sets
// errno for Missing and Failed.
ReadResult read_capped(int dirfd, const std::string &name, size_t cap, std::string &text);

// Writes `text` to a new temporary file in `dirfd`, syncs it and renames
// it to `name`. False (errno set) on failure, leaving no temporary file.
bool replace_file(int dirfd, const std::string &name, const std::string &text, mode_t mode);

// Copies what `from` holds (from its start) the same way.
bool replace_file_from_fd(int dirfd, const std::string &name, int from, mode_t mode);

// The names in the directory `name` below `dirfd` (hidden ones too),
// without following a link; none when it cannot be read.
std::vector<std::string> names_in(int dirfd, const char *name);

} // namespace zvrepo
