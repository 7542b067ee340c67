// What a backup holds at most, for the writer and the restore alike.
#pragma once

#include <sys/types.h>

namespace zv {

// The largest file a backup takes or a restore writes: ext4's own limit,
// far beyond any real package file, and small enough that the holes of a
// sparse file of that size pass through the archive writer in seconds. A
// user can make a file of any apparent size in their own store (tmpfs
// takes exabytes), so without a bound they could make root's backup run
// without end.
inline constexpr off_t kLargestBackupFile = off_t{16} << 40;

} // namespace zv
