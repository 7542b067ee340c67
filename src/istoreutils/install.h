// The pieces of package installation: opening a package archive, the
// manifest pass, the check of names that become store paths and index
// fields, and the payload pass.
#pragma once

#include "base/archive_handle.h"
#include "zarvane.h"

namespace zv {

// Opens `path` as a package archive: gzip filter, tar format, 10240-byte
// blocks. Null when the reader cannot be made or the file not opened.
ArchiveReader open_package_archive(const char *path);

// Results of the installation steps, as zv_install_pkg reports them.
inline constexpr int kInstallNotStarted = 1;
inline constexpr int kInstallNoManifest = 2;
inline constexpr int kInstallStoreFailed = 3;
inline constexpr int kInstallIndexFailed = 4;
inline constexpr int kInstallAlreadyThere = 5;

// First pass: copies the first entry whose path contains
// "manifest.zvpm.cfg" to a file made from "/tmp/zvpkg_manifest_XXXXXX"
// and reads it into `pkg` (zeroed by the caller). The temporary file is
// gone when this returns, whatever the result.
// Returns 0, kInstallNotStarted (the archive cannot be opened) or
// kInstallNoManifest.
int read_package_manifest(const char *archive_path, zv_pkg *pkg);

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
