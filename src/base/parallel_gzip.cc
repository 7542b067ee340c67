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

} // namespace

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
    const std::size_t bound = libdeflate_gzip_compress_bound(probe, kChunk);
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
        } catch (const std::system_error &) {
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

bool ParallelGzip::deflate(libdeflate_compressor *c, Slot &slot)
{
    slot.out_len = c ? libdeflate_gzip_compress(c, slot.in.data(), slot.in_len, slot.out.data(),
                                                slot.out.size())
                     : 0;
    return slot.out_len != 0;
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
}

} // namespace zv
