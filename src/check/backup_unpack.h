// The one reading of a backup: every member is judged (backup_check.h)
// before it is written into the private directory, and the whole archive
// must be read through cleanly, so that everything unpacked is what was
// judged. The backup is read once, through its descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zarvane.h"

namespace zv {
class FileQueue;
}

namespace zv::check {

struct Unpacked {
    // ZV_CHECKED_RESTORE_OK, _REFUSED, _FAILED or _NO_MEMORY.
    int result = 0;
    // _REFUSED: why the backup is refused ("member '...' is ...").
    std::string problem;
    // _FAILED: the member that could not be written (as messages show
    // it) and the errno value why.
    std::string member;
    int error = 0;
};

// Reads the backup open at `fd` (a regular file, read by offset, its
// descriptor untouched) and writes each member that passes
// below "<target_dir>/t", but for those of the links tree, which are
// read through only. `first_passed` is called once, when the first
// member has passed and is about to be written; `progress` (may be null)
// gets the unpacking's progress with `progress_user`. `store_written`,
// when given, is told of every member of the store tree once it is
// written: its name below the tree ("REPO/NAME/VERSION/...") and whether
// it is a directory. With `files`, regular files are written on its
// thread (restore_files.h), and all of them are written on return.
Unpacked unpack_backup(int fd, const std::string &uid_text,
                       const std::string &target_dir, const std::function<void()> &first_passed,
                       zv_progress_fn progress, void *progress_user,
                       const std::function<void(const char *, bool)> &store_written = {},
                       zv::FileQueue *files = nullptr);

// The line that says why an unpacking that was refused or failed changed
// nothing, for the restore of `whose` ("the istore of uid 1000", "the
// system istore") from the backup `from`; empty for any other result.
std::string unpack_failure_line(const Unpacked &unpacked, const std::string &whose,
                                const char *from);

} // namespace zv::check
