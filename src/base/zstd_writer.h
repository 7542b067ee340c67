// A zstd stream written to a descriptor: one frame with its content
// checksum (so that a reader tells a changed byte, as a gzip member's
// CRC-32 does), compressed on every core by libzstd's own workers, with a
// window of 4 MiB (every reader of packages takes up to 8 MiB).
//
// libzstd starts its workers on the first write, here with every signal
// blocked, and joins them when the writer is freed, so they never outlive
// the call that owns the writer.
#pragma once

#include <archive.h>
#include <cerrno>
#include <cstddef>
#include <vector>

struct ZSTD_CCtx_s;

namespace zv {

class ZstdWriter {
public:
    ZstdWriter() = default;
    ~ZstdWriter();
    ZstdWriter(const ZstdWriter &) = delete;
    ZstdWriter &operator=(const ZstdWriter &) = delete;

    // Starts writing to `fd` (not owned; not closed here) at zstd's
    // `level`. False when memory runs out.
    bool open(int fd, int level);
    // Appends `len` bytes. False once a write or the compression failed.
    bool write(const void *data, std::size_t len);
    // Ends the frame and writes what is left. False when anything failed
    // on the way; a second call only says so again.
    bool finish();
    // Why the stream failed: the errno of the failed write, else EIO.
    int error() const { return error_ ? error_ : EIO; }

private:
    bool pass(const void *data, std::size_t len, bool end);

    int fd_ = -1;
    ZSTD_CCtx_s *cctx_ = nullptr;
    std::vector<unsigned char> out_;
    bool failed_ = false, finished_ = false, started_ = false;
    int error_ = 0;
};

// Opens the archive writer `a` (its format set) so that its output goes
// into `z`, already open, which must outlive the writer; the tar stream
// ends where its last member does, unpadded. Returns libarchive's result.
// The writer's close finishes `z`, but libarchive drops that result: ask
// `z.finish()` after it.
int open_archive_into(archive *a, ZstdWriter &z);

} // namespace zv
