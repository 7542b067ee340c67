// A package file that a client handed over as a descriptor: checked by
// what the descriptor is (never by a path, which zvd never opens) and
// copied, through pread alone, into a private unnamed file before the
// change takes any lock, so that a file that stalls (on a FUSE mount, say)
// or changes meanwhile holds up nobody's istore.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace zvd {

struct CopyBounds {
    uint64_t max_size;   // bytes
    unsigned seconds;    // for every file of one request together
};

// Checks `fd` (open for reading, not O_PATH, a regular file, at most
// `bounds.max_size` bytes) and copies it whole into a new unnamed file in
// /tmp, whose descriptor goes to `copy` (at offset 0). Copying must end
// by `deadline_ms` (CLOCK_MONOTONIC milliseconds). False with `why`
// ("it is not a regular file", ...) otherwise.
bool copy_received(int fd, uint64_t max_size, int64_t deadline_ms, zv::UniqueFd &copy,
                   std::string &why);

// CLOCK_MONOTONIC in milliseconds.
int64_t monotonic_ms();

} // namespace zvd
