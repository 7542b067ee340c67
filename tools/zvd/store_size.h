// How much a user's store holds, for zvd's bound on it.
#pragma once

#include <cstdint>

namespace zvd {

// The bytes of disk that /zarvane/usr/store/UID takes (each file once,
// however many names it has), walked without following a link or
// leaving its file system; 0 for a store that is not there.
uint64_t store_size(uint32_t uid);

// The size of the open file at `fd`; 0 when it cannot be told.
uint64_t file_size(int fd);

} // namespace zvd
