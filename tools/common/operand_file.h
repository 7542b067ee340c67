// Opening a package file named on the command line.
//
// The operand is opened once, with the rights of the user the tool acts
// for, and the descriptor is what the change handle reads (into a private
// copy of its own): reading the operand's path twice would let the file
// change in between (a FIFO can hand out a different archive on each
// open), and root would read files the user may not.
#pragma once

#include <cstdint>
#include <optional>

#include "base/unique_fd.h"

namespace zvtools {

enum class OpenResult {
    Ok,
    NotAsUser,    // the acting user's rights could not be taken or given back
    CannotOpen,   // opening failed (errno kept in `error`)
    NotRegular,   // a FIFO, a directory, a device ...
};

// Opens `operand` as the tools open every archive operand: read-only,
// without waiting on a FIFO, a regular file only. Returns Ok (fd open),
// CannotOpen (errno in `error`) or NotRegular.
OpenResult open_operand(const char *operand, zv::UniqueFd &fd, int &error);

// The same with `as_uid`'s uid, gid and groups (the process must run as
// root), which are given back right after the open; without `as_uid`,
// with the process's own rights. `error` is the errno of a failed open, 0
// otherwise.
OpenResult open_operand_as(const char *operand, std::optional<uint32_t> as_uid, zv::UniqueFd &fd,
                           int &error);

// "it cannot be opened", ... for a failed open.
const char *open_result_text(OpenResult result);

// Prints "Cannot use OPERAND: WHY" (with the errno text when `error` is
// not 0) for an open that failed.
void print_open_failure(const char *operand, OpenResult opened, int error);

} // namespace zvtools
