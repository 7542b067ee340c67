// Opening a file that must be a regular file, without blocking on a FIFO.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>

#include "base/unique_fd.h"

namespace zv {

enum class OpenRegular {
    Ok,
    CannotOpen, // errno tells why (ELOOP for a symbolic link under O_NOFOLLOW)
    NotRegular, // a FIFO, a directory, a device ...
};

// Opens `name` (relative to `dirfd`, or AT_FDCWD) read-only with
// O_NONBLOCK, so that opening a FIFO never waits for a writer, and checks
// with fstat that it is a regular file; `extra_flags` adds O_NOFOLLOW
// where a link must not be followed. The flag stays on the descriptor:
// regular files ignore it. `st` receives the file's status on Ok.
OpenRegular open_regular_at(int dirfd, const char *name, int extra_flags, UniqueFd &fd,
                            struct stat &st);

// Reads the regular file `name` of `dirfd` whole into `out`, not through
// a symbolic link at its end and without blocking, when it holds at most
// `limit` bytes (also should it grow while it is read). False otherwise.
bool read_regular_at(int dirfd, const char *name, std::size_t limit, std::string &out);

} // namespace zv
