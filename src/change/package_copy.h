// The private copy of a package file handed to a change: read once,
// through the caller's descriptor, into a file that has no name, so that
// every check and the installation read the same bytes whatever happens
// to the caller's file afterwards, and nothing can open the copy by a
// path.
#pragma once

#include "base/unique_fd.h"

namespace zv::change {

// Copies what `from` holds, from its offset to its end, into a new file
// of mode 0600 without a name: an O_TMPFILE file in /tmp or, where /tmp
// has none, a mkstemp file there that is unlinked at once. `out` is open
// for reading and writing. Returns 0, or the errno value of the failure
// (`out` then holds nothing).
int make_private_copy(int from, UniqueFd &out);

} // namespace zv::change
