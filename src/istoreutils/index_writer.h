// The index rebuilds inside the library: the whole one of zv_rebuild_index
// without its notes to a transaction, and the one a commit makes from the
// index it had and the packages its transaction changed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zarvane.h"

// zv_rebuild_index, for the library's own callers (nothing is noted).
int rebuild_index(const zv_context *ctx);

// Writes a new index of `ctx` as zv_rebuild_index does (the same file
// name, header, owner and mode, and `current` pointed at it), from the
// index `current` names, which must be the file with the SHA-256
// `base_digest`, and the package directories store/REPO/NAME of
// `touched`, whose lines are made again from the store: a package no
// longer there loses its line, one new to the index gets its line after
// the last of its repository's (at the end, after the others, for a new
// repository); every other line stays where it was, copied as bytes. `digest` gets the SHA-256 of the file
// written. Returns 0; 1 when the current index is not that file (nothing
// written); -1 on failure.
int rebuild_index_from(const zv_context *ctx, const std::string &base_digest,
                       const std::vector<std::pair<std::string, std::string>> &touched,
                       std::string &digest);

// The SHA-256 of the index file that `current` names in `index_dir`;
// empty when there is none to read.
std::string current_index_digest(const char *index_dir);
