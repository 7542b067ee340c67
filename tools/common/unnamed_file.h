// A file that gets its name only once it is complete: written unnamed
// (O_TMPFILE) in the directory of its final name, or under a temporary
// name there where the file system has no unnamed files, made durable, and
// then named with a link that never replaces what stands at the name. A
// writer killed half way leaves nothing at the final name.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/unique_fd.h"

namespace zvtools {

class UnnamedFile {
public:
    UnnamedFile() = default;
    UnnamedFile(const UnnamedFile &) = delete;
    UnnamedFile &operator=(const UnnamedFile &) = delete;
    // A temporary name that was not made final goes with the object.
    ~UnnamedFile();

    // Creates the file with `mode` for `path`. Returns 0, or an errno
    // value: EEXIST when something (a link that leads nowhere included)
    // already stands at `path`, and it stays as it is.
    int create(const char *path, mode_t mode);

    int fd() const { return fd_.get(); }

    // Flushes the file and gives it its final name. Returns 0 or an errno
    // value (EEXIST when the name was taken meanwhile); the file then
    // stays unnamed.
    int publish();

private:
    zv::UniqueFd dir_;
    zv::UniqueFd fd_;
    std::string name_;      // the final name, in dir_
    std::string temp_name_; // empty for an O_TMPFILE file or once published
};

} // namespace zvtools
