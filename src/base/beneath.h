// Resolution of relative paths strictly below an open directory, never
// following a symbolic link on the way or at the end, for writers that
// take their paths from outside input (an archive) and must not be led
// out of their destination.
#pragma once

#include <sys/types.h>

#include "base/unique_fd.h"

namespace zv {

// How paths below the base are resolved: in one openat2 call with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or component by component with
// openat(O_NOFOLLOW), for kernels without openat2.
enum class BeneathMode { Openat2, Components };

// Whether openat2 works here (the kernel has it and nothing filters it),
// found by trying it on `dirfd`.
bool openat2_works(int dirfd);

// Relative paths handed to these functions must hold no ".." component
// (callers skip such paths); empty components and leading "/" are passed
// over. A symbolic link anywhere on the path makes the resolution fail.

// Opens `rel` below `base` with `flags` (O_NOFOLLOW and O_CLOEXEC are
// always added) and `mode` for a creation. Returns the descriptor or -1
// with errno.
int open_beneath(int base, const char *rel, int flags, mode_t mode, BeneathMode how);

// Opens the directory `rel` below `base` as a descriptor (O_PATH where it
// was there, read-only where this call made it), creating
// each missing component with `mode` on the way. A component already there
// is accepted when it is a directory (not a link to one); any other
// failure ends the chain and the result is -1.
int make_dirs_beneath(int base, const char *rel, mode_t mode);

// The directory `rel` below `base` as an O_PATH descriptor, opened when it
// is there and made as make_dirs_beneath makes it when it is missing. An
// existing chain is only opened: making its parts again would meet each
// one already there. Returns the descriptor or -1 with errno.
int open_or_make_dirs_beneath(int base, const char *rel, mode_t mode, BeneathMode how);

} // namespace zv
