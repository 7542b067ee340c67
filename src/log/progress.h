// Progress of the library's long operations (installation, backup,
// restore) for the callback a program sets with zv_set_progress, or for
// one given with a single call (a change handle's installations). With no
// callback, every call here is one test of a pointer: the operations do
// and print exactly what they do without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zarvane.h"

struct archive;

namespace zv {

// Where progress goes: a callback and its pointer (fn null: nowhere).
struct ProgressSink {
    zv_progress_fn fn = nullptr;
    void *user = nullptr;
};

// The callback that zv_set_progress set for the whole process.
ProgressSink process_progress();

class ProgressReport {
public:
    // `a` is the archive read or written, whose byte count is reported;
    // `archive_path` the archive read, whose size is the whole (nullptr
    // when it is being written). Reports to the process-wide callback.
    ProgressReport(int32_t operation, struct archive *a, const char *archive_path);
    // The same for the archive read at `archive_path` or, without a path,
    // through `archive_fd`, reporting to `sink`.
    ProgressReport(int32_t operation, struct archive *a, const char *archive_path, int archive_fd,
                   ProgressSink sink);

    // The archive's bytes read so far are counted by its reader at
    // `file_bytes` (a reader that inflates on a worker), not by libarchive.
    void count_archive_bytes(const std::atomic<uint64_t> *file_bytes) { file_bytes_ = file_bytes; }

    // One member is done.
    void member();
    // `n` more bytes of file contents are done.
    void data(size_t n);

private:
    void report();

    zv_progress_fn fn_;
    void *user_;
    struct archive *archive_;
    const std::atomic<uint64_t> *file_bytes_ = nullptr;
    zv_progress state_{};
    uint64_t reported_bytes_ = 0;
};

} // namespace zv
