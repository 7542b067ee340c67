// The link mapping: where a file of a version directory is published in
// the links tree. Linking and the removal of a package's links both use
// it, so that removal finds exactly the links that linking made.
#pragma once

#include <cstddef>

#include "base/path_buffer.h"

namespace zv {

// The part of `path` (a path below a version directory whose own path is
// the first `version_len` bytes of it) that names it in the links tree:
// the text below the version directory without one leading "/" and then
// one leading "usr/". A directory named exactly "usr" directly in the
// version directory keeps its name, since only "usr/" is dropped.
// A `path` shorter than `version_len` gives the empty text.
const char *link_relative_path(const char *path, std::size_t version_len);

// Writes the link path of `path` into `out`: the links directory and the
// relative text above joined as "%s/%s", cut at the buffer's end.
void link_path_of(const char *links, const char *path, std::size_t version_len, Path &out);

// Whether an entry of a version directory, of type 'f' (file), 'l'
// (symbolic link) or 'd' (directory) and at `path` below the version
// directory, is published in the links tree: the link farm publishes files
// and links, and skips every name that begins with "." at any level, with
// all it holds.
bool is_published(char type, const char *path);

} // namespace zv
