// The pieces of package installation beside the package-archive reader:
// the payload pass.
#pragma once

#include "domain/package_archive.h"
#include "domain/results.h"
#include "zarvane.h"

namespace zv {

class RecordBuilder;

// Second pass: unpacks every directory, regular-file, symbolic-link and
// hard-link entry whose path begins with `prefix` (and goes on past it)
// into the version directory open as `version_fd`; `version_dir` is its
// path, which bounds the destination paths as a 4096-byte "%s/%s" of it
// would. Paths with a ".." component are passed over, and so are devices,
// FIFOs and sockets. Files and directories get their archive mode masked
// with 0755, exactly (no write for group or others, no set-id bits);
// missing parents are made 0755. A symbolic link is created with its
// target text unchanged and never followed: a member whose path passes
// through one, or that a link stands in the place of, damages the
// payload. A hard link becomes one only to an earlier regular-file member
// of the payload; any other target damages it.
// Every entry written is handed to `record` (a file's content as it is
// written, so that it is hashed in the same pass).
// Error policy: stop at the first failure; what was unpacked stays.
// Returns 0, or kInstallStoreFailed (a damaged archive or payload
// included).
int unpack_payload(const char *archive_path, const char *prefix, int version_fd,
                   const char *version_dir, RecordBuilder &record);

} // namespace zv
