// Package installation from an open archive, and its payload pass.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "domain/package_archive.h"
#include "domain/results.h"
#include "istoreutils/install_record.h"
#include "log/progress.h"
#include "zarvane.h"

struct archive;
struct archive_entry;

namespace zv {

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

// A payload that an earlier read of the archive unpacked already
// (PayloadUnpacker) into the directory `name` of the directory open at
// `dir`, with the record that read built and the progress it made.
struct PreparedPayload {
    UniqueFd dir;
    std::string name;
    RecordBuilder record;
    zv_progress totals{};
};

// zv_install_pkg for `archive`, reporting progress to `progress_fn` (may
// be null) with `progress_user`; the process-wide callback is not looked
// at. The working directory is the caller's to keep. Returns what
// zv_install_pkg returns; 1 also for a descriptor that cannot be read
// from its start.
// Why it failed goes to `failure`, when given.
// With `prepared`, its directory becomes the version directory by one
// rename, and its totals are the one progress report; where it cannot
// be moved (another file system, or gone), the payload is unpacked from
// `archive` as without it. Either way the manifest is read from
// `archive`, and everything else happens as without it.
int install_package(const zv_context *ctx, ArchiveSource archive, zv_progress_fn progress_fn,
                    void *progress_user, InstallFailure *failure = nullptr,
                    PreparedPayload *prepared = nullptr);

// Unpacks the payload members of one archive, handed over in archive
// order, into a version directory, by unpack_payload's rules: so that a
// read of the archive made for more than this unpacks it as well.
// `version_fd` stays the caller's; `room` is payload_room of the path
// that the version directory has where it is installed. Every entry
// written goes to `record`, and each member and MiB to `progress`.
class PayloadUnpacker {
public:
    PayloadUnpacker(const std::string &prefix, int version_fd, std::size_t room,
                    RecordBuilder &record, ProgressReport &progress);
    ~PayloadUnpacker();
    PayloadUnpacker(const PayloadUnpacker &) = delete;
    PayloadUnpacker &operator=(const PayloadUnpacker &) = delete;

    // Unpacks the member whose header `reader` has just read as `entry`
    // (its data is read here). Returns 0, or kInstallStoreFailed with
    // `failure` (when given) filled as unpack_payload fills it; after a
    // failure the payload is damaged, and no further member may come.
    int member(archive *reader, archive_entry *entry, InstallFailure *failure);

private:
    struct State;
    std::unique_ptr<State> state_;
};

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
