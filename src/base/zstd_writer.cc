#include "base/zstd_writer.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <zstd.h>

#include "base/worker_threads.h"
#include "base/write_all.h"

namespace zv {

namespace {

// 4 MiB: half of the largest window the readers take (the inflating
// reader's bound), so that installing the package costs a few MiB of
// memory less, for a package a few percent larger.
constexpr int kWindowLog = 22;

la_ssize_t write_to_zstd(archive *a, void *client, const void *buf, size_t len)
{
    auto *z = static_cast<ZstdWriter *>(client);
    if (z->write(buf, len))
        return static_cast<la_ssize_t>(len);
    archive_set_error(a, z->error(), "%s", std::strerror(z->error()));
    return -1;
}

int finish_zstd(archive *, void *client)
{
    return static_cast<ZstdWriter *>(client)->finish() ? ARCHIVE_OK : ARCHIVE_FATAL;
}

} // namespace

int open_archive_into(archive *a, ZstdWriter &z)
{
    int rc = archive_write_set_bytes_in_last_block(a, 1);
    if (rc < ARCHIVE_WARN)
        return rc;
    return archive_write_open2(a, &z, nullptr, write_to_zstd, finish_zstd, nullptr);
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(cctx_); }

bool ZstdWriter::open(int fd, int level)
{
    fd_ = fd;
    cctx_ = ZSTD_createCCtx();
    if (!cctx_)
        return false;
    try {
        out_.resize(ZSTD_CStreamOutSize());
    } catch (const std::bad_alloc &) {
        return false;
    }
    const unsigned cores = usable_cores();
    // A libzstd built without threads refuses the workers: one core then.
    if (cores > 1)
        (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, static_cast<int>(cores));
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, kWindowLog));
}

bool ZstdWriter::pass(const void *data, std::size_t len, bool end)
{
    if (failed_)
        return false;
    ZSTD_inBuffer in{data, len, 0};
    for (;;) {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        std::size_t left;
        if (!started_) {
            // The workers start here, and take this thread's mask.
            SignalsBlocked blocked;
            left = ZSTD_compressStream2(cctx_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
            started_ = true;
        } else {
            left = ZSTD_compressStream2(cctx_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        }
        if (ZSTD_isError(left)) {
            failed_ = true;
            return false;
        }
        if (out.pos > 0 && !write_all(fd_, out_.data(), out.pos)) {
            error_ = errno;
            failed_ = true;
            return false;
        }
        if (end ? left == 0 : in.pos == in.size)
            return true;
    }
}

bool ZstdWriter::write(const void *data, std::size_t len) { return pass(data, len, false); }

bool ZstdWriter::finish()
{
    if (finished_)
        return !failed_;
    finished_ = true;
    return pass(nullptr, 0, true);
}

} // namespace zv
