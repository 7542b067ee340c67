// Reads the manifest of a package archive without unpacking it: the first
// entry whose path contains "manifest.zvpm.cfg", the same entry the
// installer reads.
#pragma once

#include "zarvane.h"

namespace zvtools {

enum class ManifestRead {
    Ok,
    CannotOpen,   // not a readable gzip tar archive
    NoManifest,   // the archive holds no manifest entry
    Unreadable,   // the manifest could not be copied out or parsed
};

// Fills `pkg` (a record holding nothing to release) from the archive.
ManifestRead read_archive_manifest(const char *archive_path, zv_pkg *pkg);

// "cannot open the archive", ... for a failed read.
const char *manifest_read_text(ManifestRead result);

} // namespace zvtools
