// Package installation from an open archive, and its payload pass.
#pragma once

#include <string>

#include "domain/package_archive.h"
#include "domain/results.h"
#include "log/progress.h"
#include "zarvane.h"

namespace zv {

class RecordBuilder;

// Why an installation failed, for a caller that can say it: the member
// concerned, as the archive names it (empty when the failure concerns
// none), and the cause (errno's text where there is one), both as they
// are (line_safe shows them on a line). `error` is the
// errno of the cause, or 0; ENOMEM when memory ran out.
struct InstallFailure {
    std::string member;
    std::string cause;
    int error = 0;
};

// The archive an installation reads in each of its two passes (the
// manifest, then the payload): opened again by its `path` for each, as
// zv_install_pkg is written, or, with no path, read from its start
// through `fd`, a descriptor the caller keeps open and owns (its offset
// moves), so that no path of the archive is opened at all.
struct ArchiveSource {
    const char *path = nullptr;
    int fd = -1;
};

// zv_install_pkg for `archive`, reporting progress to `progress_fn` (may
// be null) with `progress_user`; the process-wide callback is not looked
// at. The working directory is the caller's to keep. Returns what
// zv_install_pkg returns; 1 also for a descriptor that cannot be read
// from its start.
// Why it failed goes to `failure`, when given.
int install_package(const zv_context *ctx, ArchiveSource archive, zv_progress_fn progress_fn,
                    void *progress_user, InstallFailure *failure = nullptr);

// Second pass: unpacks every directory, regular-file, symbolic-link and
// hard-link entry whose path begins with `prefix` (and goes on past it)
// into the version directory open as `version_fd`; `version_dir` is its
// path, and a member whose path below it does not fit a 4096-byte "%s/%s"
// of the two (payload_room) damages the payload: nothing is cut. Paths
// with a ".." component are passed over, and so are devices, FIFOs and
// sockets; "." components name nothing, and a name ending in "/." names
// a directory, which a member of another type is not. Files and
// directories get their archive mode masked with 0755, exactly (no write
// for group or others, no set-id bits); missing parents, of a directory
// member too, are made 0755. A symbolic link is created with its
// target text unchanged and never followed: a member whose path passes
// through one, or that a link stands in the place of, damages the
// payload. A hard link becomes one only to an earlier regular-file member
// of the payload; any other target damages it.
// Every entry written is handed to `record` (a file's content as it is
// written, so that it is hashed in the same pass).
// A member that is neither the manifest, nor a directory on the way to
// the payload, nor payload (MemberSorter) damages the archive: it is not
// the package its manifest names.
// Error policy: stop at the first failure; what was unpacked stays.
// Returns 0, or kInstallStoreFailed (a damaged archive or payload
// included).
// The archive is opened (or read from its start) as `archive` says, and
// progress goes to `progress_fn`.
// Why it failed goes to `failure`, when given: the member and its cause.
int unpack_payload(ArchiveSource archive, const std::string &prefix, int version_fd,
                   const char *version_dir, RecordBuilder &record, zv_progress_fn progress_fn,
                   void *progress_user, InstallFailure *failure);

} // namespace zv
