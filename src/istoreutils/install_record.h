// The record builder: installation hands it each payload entry as it
// writes it (a file's content chunk by chunk, hashed in the same pass), and
// at the end it writes the version's record beside the package directory.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/sha256.h"
#include "zarvane.h"

namespace zv {

class RecordBuilder {
public:
    RecordBuilder() = default;
    RecordBuilder(const RecordBuilder &) = delete;
    RecordBuilder &operator=(const RecordBuilder &) = delete;

    // Entries, by their path below the version directory and the mode and
    // size they have on disk (read from the file after writing, so that
    // the umask and an entry written twice are reflected).
    void add_directory(const char *path, mode_t mode);
    void add_symlink(const char *path, mode_t mode, const char *target);
    // A hard link inside the version directory: the entry of the earlier
    // path `existing`, under the new path; false when there is none.
    bool add_hardlink(const char *path, const char *existing);

    // A regular file: begin, its content in order, then its final state.
    bool begin_file();
    bool file_data(const void *data, std::size_t size);
    bool end_file(const char *path, mode_t mode, off_t size);

    // Writes the record of `pkg` as "<version_name>::record" in the
    // repository directory `repo_fd`: under a temporary name first, then
    // renamed, so a reader never meets half a record. Returns false on any
    // failure (the temporary file is then gone).
    bool write(int repo_fd, const char *version_name, const zv_pkg &pkg);

private:
    struct Entry {
        std::string path;
        char type;
        mode_t mode;
        unsigned long long size;
        std::string digest; // hex digest, or target text of a link
    };
    std::vector<Entry> entries_;
    Sha256 digest_;
    bool failed_ = false;
};

} // namespace zv
