#include "base/parallel_gzip.h"

#include <cerrno>
#include <cstring>
#include <libdeflate.h>
#include <new>
#include <system_error>
#include <unistd.h>

#include "base/write_all.h"
#include "base/worker_threads.h"

namespace zv {

namespace {

// The level of gzip's and libarchive's default.
constexpr int kLevel = 6;

// The subfield's ID and its data: the member's length, 4 bytes.
constexpr unsigned char kMarkId[2] = {'Z', 'V'};
constexpr std::size_t kMarkData = 4;
// gzip's header flag for an extra field.
constexpr unsigned char kFlagExtra = 0x04;

void put_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_le(const unsigned char *p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// The header of a member `length` bytes long, in kMarkedHeaderSize bytes:
// no name, no time stamp, the extra field with the length subfield alone.
void put_marked_header(unsigned char *p, uint32_t length)
{
    static constexpr unsigned char kFixed[] = {
        0x1f, 0x8b, 8 /* deflate */, kFlagExtra, 0, 0, 0, 0 /* no time */,
        0 /* XFL: the default level */, 255 /* OS: unknown, as libdeflate writes */,
        2 + 2 + kMarkData, 0 /* XLEN */, kMarkId[0], kMarkId[1], kMarkData, 0};
    static_assert(sizeof kFixed + kMarkData == kMarkedHeaderSize);
    std::memcpy(p, kFixed, sizeof kFixed);
    put_le32(p + sizeof kFixed, length);
}

la_ssize_t write_to_gzip(archive *a, void *client, const void *buf, size_t len)
{
    auto *gz = static_cast<ParallelGzip *>(client);
    if (gz->write(buf, len))
        return static_cast<la_ssize_t>(len);
    archive_set_error(a, gz->error(), "%s", std::strerror(gz->error()));
    return -1;
}

int finish_gzip(archive *, void *client)
{
    return static_cast<ParallelGzip *>(client)->finish() ? ARCHIVE_OK : ARCHIVE_FATAL;
}

} // namespace

LengthMark read_length_mark(const unsigned char *p, std::size_t n, uint32_t &length)
{
    if (n < 10)
        return n >= 2 && (p[0] != 0x1f || p[1] != 0x8b) ? LengthMark::None : LengthMark::Incomplete;
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || !(p[3] & kFlagExtra))
        return LengthMark::None;
    if (n < 12)
        return LengthMark::Incomplete;
    const std::size_t xlen = get_le(p + 10, 2);
    if (n < 12 + xlen)
        return LengthMark::Incomplete;
    // Subfields: two ID bytes, a 2-byte length, the data.
    for (std::size_t at = 12; at + 4 <= 12 + xlen;) {
        const std::size_t len = get_le(p + at + 2, 2);
        if (at + 4 + len > 12 + xlen)
            break;
        if (p[at] == kMarkId[0] && p[at + 1] == kMarkId[1] && len == kMarkData) {
            length = get_le(p + at + 4, 4);
            return LengthMark::Found;
        }
        at += 4 + len;
    }
    return LengthMark::None;
}

int open_archive_into(archive *a, ParallelGzip &gz)
{
    int rc = archive_write_set_bytes_in_last_block(a, 1);
    if (rc < ARCHIVE_WARN)
        return rc;
    return archive_write_open2(a, &gz, nullptr, write_to_gzip, finish_gzip, nullptr);
}

ParallelGzip::~ParallelGzip()
{
    stop();
    libdeflate_free_compressor(inline_);
}

bool ParallelGzip::open(int fd)
{
    fd_ = fd;
    unsigned workers = usable_cores();
    if (workers > kMaxWorkers)
        workers = kMaxWorkers;
    libdeflate_compressor *probe = libdeflate_alloc_compressor(kLevel);
    if (!probe)
        return false;
    const std::size_t bound = libdeflate_deflate_compress_bound(probe, kChunk) + kMarkedOverhead;
    try {
        // Twice as many chunks as workers: the workers deflate one set
        // while this thread fills the next.
        slots_.resize(workers > 1 ? 2 * workers : 1);
        for (Slot &slot : slots_) {
            slot.in.resize(kChunk);
            slot.out.resize(bound);
        }
    } catch (const std::bad_alloc &) {
        libdeflate_free_compressor(probe);
        return false;
    }
    if (workers > 1) {
        SignalsBlocked blocked;
        try {
            for (unsigned i = 0; i < workers; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::exception &) {
            // Fewer workers than cores; with none, this thread deflates.
        }
    }
    if (threads_.empty()) {
        inline_ = probe;
        slots_.resize(1);
    } else {
        libdeflate_free_compressor(probe);
    }
    return true;
}

// One member: the header with its length, the deflated chunk, the
// trailer. libdeflate's own gzip writer has no extra field, so only the
// deflate data is libdeflate's here.
bool ParallelGzip::deflate(libdeflate_compressor *c, Slot &slot)
{
    slot.out_len = 0;
    if (!c)
        return false;
    unsigned char *out = slot.out.data();
    const std::size_t data = libdeflate_deflate_compress(c, slot.in.data(), slot.in_len,
                                                         out + kMarkedHeaderSize,
                                                         slot.out.size() - kMarkedOverhead);
    if (data == 0)
        return false;
    const std::size_t total = data + kMarkedOverhead;
    put_marked_header(out, static_cast<uint32_t>(total));
    unsigned char *trailer = out + kMarkedHeaderSize + data;
    put_le32(trailer, libdeflate_crc32(0, slot.in.data(), slot.in_len));
    put_le32(trailer + 4, static_cast<uint32_t>(slot.in_len));
    slot.out_len = total;
    return true;
}

void ParallelGzip::work()
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(kLevel);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || next_work_ < filling_; });
        if (next_work_ >= filling_)
            break; // stopping, and nothing is left
        Slot &slot = slots_[next_work_++ % slots_.size()];
        lock.unlock();
        bool ok = deflate(c, slot);
        lock.lock();
        if (!ok)
            failed_ = true;
        slot.state = State::Done;
        slot_done_.notify_all();
    }
    lock.unlock();
    libdeflate_free_compressor(c);
}

bool ParallelGzip::write_out(Slot &slot)
{
    bool ok = !failed_ && zv::write_all(fd_, slot.out.data(), slot.out_len);
    if (!ok && !failed_)
        error_ = errno;
    slot.in_len = 0;
    slot.state = State::Free;
    if (!ok)
        failed_ = true;
    return ok;
}

// Hands the chunk being filled to a worker (or deflates it here), then
// makes the next slot free for filling, writing out in order the chunks
// that are done.
bool ParallelGzip::submit()
{
    if (threads_.empty()) {
        Slot &slot = slots_[0];
        if (!deflate(inline_, slot))
            failed_ = true;
        return write_out(slot);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    slots_[filling_ % slots_.size()].state = State::Filled;
    ++filling_;
    work_ready_.notify_one();
    Slot &next = slots_[filling_ % slots_.size()];
    for (;;) {
        // Every chunk already done goes out, so that the file grows while
        // the workers deflate.
        while (writing_ < filling_ && slots_[writing_ % slots_.size()].state == State::Done) {
            Slot &done = slots_[writing_ % slots_.size()];
            ++writing_;
            lock.unlock();
            bool ok = write_out(done);
            lock.lock();
            if (!ok)
                return false;
        }
        if (next.state == State::Free)
            return !failed_;
        slot_done_.wait(lock);
    }
}

bool ParallelGzip::write(const void *data, std::size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        if (failed_)
            return false;
        Slot &slot = slots_[filling_ % slots_.size()];
        std::size_t n = std::min(len, kChunk - slot.in_len);
        std::memcpy(slot.in.data() + slot.in_len, p, n);
        slot.in_len += n;
        p += n;
        len -= n;
        if (slot.in_len == kChunk && !submit())
            return false;
    }
    return !failed_;
}

bool ParallelGzip::finish()
{
    if (finished_)
        return !failed_;
    finished_ = true;
    if (!slots_.empty() && slots_[filling_ % slots_.size()].in_len > 0 && !failed_)
        (void)submit();
    if (!threads_.empty()) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!failed_ && writing_ < filling_) {
            Slot &slot = slots_[writing_ % slots_.size()];
            if (slot.state != State::Done) {
                slot_done_.wait(lock);
                continue;
            }
            ++writing_;
            lock.unlock();
            (void)write_out(slot);
            lock.lock();
        }
    }
    stop();
    return !failed_;
}

void ParallelGzip::stop()
{
    stop_workers(mutex_, stopping_, work_ready_, threads_);
}

} // namespace zv
