// The pieces of package installation beside the package-archive reader:
// the payload pass.
#pragma once

#include "base/package_archive.h"
#include "base/results.h"
#include "zarvane.h"

namespace zv {

// Second pass: unpacks every directory and regular-file entry whose path
// begins with `prefix` (and goes on past it) into the version directory
// open as `version_fd`; `version_dir` is its path, which bounds the
// destination paths as a 4096-byte "%s/%s" of it would. Paths with a
// ".." component are passed over. Set-user-ID, set-group-ID and sticky
// bits are never given, and a symbolic link standing at a destination is
// never followed.
// Error policy: stop at the first failure; what was unpacked stays.
// Returns 0, or kInstallStoreFailed (a damaged archive included).
int unpack_payload(const char *archive_path, const char *prefix, int version_fd,
                   const char *version_dir);

} // namespace zv
