// Progress of the library's long operations (installation, backup,
// restore) for the callback a program sets with zv_set_progress, or for
// one that a single call was given. With no callback, every call here is
// one test of a pointer: the operations do and print exactly what they do
// without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "zarvane.h"

struct archive;

namespace zv {

// The callback and pointer that zv_set_progress set (null when none).
void process_progress(zv_progress_fn &fn, void *&user);

class ProgressReport {
public:
    // `a` is the archive read or written, whose byte count is reported;
    // `archive_path` the archive read, whose size is the whole (nullptr
    // when it is being written).
    ProgressReport(int32_t operation, struct archive *a, const char *archive_path);
    // The same report to `fn` (may be null) with `user`, not to the
    // process-wide callback: for a call that has a sink of its own.
    ProgressReport(int32_t operation, struct archive *a, const char *archive_path,
                   zv_progress_fn fn, void *user);
    // The same for an archive read through `archive_fd`, whose size is
    // the whole.
    ProgressReport(int32_t operation, struct archive *a, int archive_fd, zv_progress_fn fn,
                   void *user);

    // The archive's bytes read so far are counted by its reader at
    // `file_bytes` (a reader that inflates on a worker), not by libarchive.
    void count_archive_bytes(const std::atomic<uint64_t> *file_bytes) { file_bytes_ = file_bytes; }

    // One member is done.
    void member();
    // `n` more bytes of file contents are done.
    void data(size_t n);
    // Reports `done` as it is: the whole of an operation that was made
    // elsewhere (an installation whose payload was unpacked earlier).
    void replay(const zv_progress &done);

private:
    // The whole is the size of the archive that `st` describes, when it
    // was read (`known`) and is a regular file.
    void set_size(bool known, const struct stat &st);
    void report();
    // Hands a copy of `shown` to the callback.
    void call(zv_progress shown);

    zv_progress_fn fn_;
    void *user_;
    struct archive *archive_;
    const std::atomic<uint64_t> *file_bytes_ = nullptr;
    zv_progress state_{};
    uint64_t reported_bytes_ = 0;
};

} // namespace zv
