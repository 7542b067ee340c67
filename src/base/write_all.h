// The write loops of the library, in one place, each with its policy on a
// short write named.
#pragma once

#include <cstddef>

namespace zv {

// Writes all `size` bytes of `data` to `fd`, writing again after a short
// write and after EINTR. Returns true when everything was written; false
// with errno set otherwise (EIO for a write that wrote nothing).
bool write_all(int fd, const void *data, std::size_t size);

// Writes `data` with one write (again after EINTR) and takes a short write
// as a failure, as installation and restore report it: a file of the store
// is written whole by every write or not at all. Returns true when all
// `size` bytes were written; false otherwise (errno EIO for a short one).
bool write_whole_once(int fd, const void *data, std::size_t size);

} // namespace zv
