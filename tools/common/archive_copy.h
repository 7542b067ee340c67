// A private copy of a package archive named on the command line.
//
// The operand is opened once, with the rights of the user the tool acts
// for, and its bytes are copied into a file of its own; every check and
// the installation then read that copy. Reading the operand's path twice
// would let the file change in between (a FIFO can hand out a different
// archive on each open), and root would read files the user may not.
#pragma once

#include <cstdint>
#include <optional>

#include "base/unique_fd.h"

namespace zvtools {

enum class CopyResult {
    Ok,
    NotAsUser,    // the acting user's rights could not be taken or given back
    CannotOpen,   // opening failed (errno kept in `error`)
    NotRegular,   // a FIFO, a directory, a device ...
    CannotCopy,   // the private copy could not be made or written
};

// Owns the copy and removes it when destroyed.
class ArchiveCopy {
public:
    ArchiveCopy() = default;
    ~ArchiveCopy();
    ArchiveCopy(const ArchiveCopy &) = delete;
    ArchiveCopy &operator=(const ArchiveCopy &) = delete;

    // Copies `operand`. With `as_uid`, the operand is opened with that
    // user's uid, gid and groups (the process must run as root); without
    // it, with the process's own rights. `error` is the errno of a failed
    // open or copy, 0 otherwise.
    CopyResult make(const char *operand, std::optional<uint32_t> as_uid, int &error);

    const char *path() const { return path_; }

private:
    char path_[64] = "/tmp/zvpkg_archive_XXXXXX";
    bool made_ = false;
};

// Opens `operand` as the tools open every archive operand: read-only,
// without waiting on a FIFO, a regular file only. Returns Ok (fd open),
// CannotOpen (errno in `error`) or NotRegular.
CopyResult open_operand(const char *operand, zv::UniqueFd &fd, int &error);

// "it cannot be opened", ... for a failed copy.
const char *copy_result_text(CopyResult result);

} // namespace zvtools
