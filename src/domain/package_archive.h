// The package archive: a gzip- or zstd-compressed tar (told by its
// content, not its name) whose first member
// "manifest.zvpm.cfg" at its top or in its package directory is the
// manifest, followed (anywhere in the archive) by the payload below
// "NAME-X.Y.Z/files/". Installation,
// the tools' early checks, zvquery -i and zvpack all read it through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/archive_handle.h"
#include "zarvane.h"

namespace zv {

// The manifest's file name, in a source directory and in an archive.
inline constexpr const char *kManifestName = "manifest.zvpm.cfg";
// The payload's directory, in a source directory and below "NAME-X.Y.Z/"
// in an archive.
inline constexpr const char *kPayloadDir = "files";

// The largest manifest read: far above any real one, and small enough
// that the configuration parser (quadratic on one long string) never
// keeps root's process busy.
inline constexpr int64_t kManifestMaxBytes = 1 << 20;

// Opens the archive at `path`, or the one open at `fd` (which stays the
// caller's and must outlive the reader): gzip filter, tar format,
// 10240-byte blocks; a zstd stream through the inflating reader. Null when the reader cannot be made or the archive
// not opened.
ArchiveReader open_package_archive(const char *path);
ArchiveReader open_package_archive_fd(int fd);

// Whether a member of that path is the manifest: "manifest.zvpm.cfg" at
// the top of the archive or one level below it ("NAME-X.Y.Z/
// manifest.zvpm.cfg"), after a leading "./" (as tar writes a directory's
// contents). A member of that name deeper down, in the payload, is a file
// like any other: taking it would let a package's files choose its name
// and version.
bool is_manifest_member(const char *path);

enum class ManifestRead {
    Ok,
    CannotOpen, // no reader, or the file cannot be opened
    Damaged,    // a header cannot be read: not a gzip tar, or damaged
    NoManifest, // the archive ends without a manifest member
    TooLarge,   // the manifest is larger than kManifestMaxBytes
    Unreadable, // the manifest cannot be copied out or parsed
    NoMemory,   // memory ran out on the way
};

// Finds the manifest member and reads it into `pkg` (zeroed by the
// caller; its contents are the caller's to free whatever the result). The
// member is copied to a file made from "/tmp/zvpkg_manifest_XXXXXX", which
// is gone when this returns. `version_text`, when given, receives the
// PKG_VER text as the manifest writes it (read_manifest_file).
ManifestRead read_package_manifest(const char *archive_path, zv_pkg *pkg,
                                   std::optional<std::string> *version_text = nullptr);
ManifestRead read_package_manifest_fd(int fd, zv_pkg *pkg,
                                      std::optional<std::string> *version_text = nullptr);

// "cannot be opened as a gzip-compressed tar archive", ... for a failed
// read, to follow the archive's name in a message.
const char *manifest_read_text(ManifestRead result);

} // namespace zv
