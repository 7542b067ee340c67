// The one write loop: every byte or a failure.
#pragma once

#include <cstddef>

namespace zv {

// Writes all `size` bytes of `data` to `fd`, writing again after a short
// write and after EINTR. Returns true when everything was written; false
// with errno set otherwise (EIO for a write that wrote nothing).
bool write_all(int fd, const void *data, std::size_t size);

} // namespace zv
