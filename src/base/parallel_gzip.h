// A gzip stream deflated on several cores: the data is cut into chunks of
// a fixed size, each deflated on a worker thread into a gzip member of its
// own, and the members written in order. Concatenated members are one
// valid gzip stream (gzip, GNU tar, bsdtar and libarchive read it through),
// and the data read back is exactly the data written.
//
// The workers live inside one owner: they start in open() with every
// signal blocked, and are joined by finish() or the destructor, so they
// never outlive the call that made the owner. With one core, or when no
// thread can be started, the chunks are deflated on the calling thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

struct libdeflate_compressor;

namespace zv {

class ParallelGzip {
public:
    // Bytes of input per member: large enough that independent members
    // cost almost nothing in size, small enough that the chunks in flight
    // stay a few megabytes.
    static constexpr std::size_t kChunk = 256 * 1024;
    // At most this many workers, whatever the machine.
    static constexpr unsigned kMaxWorkers = 16;

    ParallelGzip() = default;
    ~ParallelGzip();
    ParallelGzip(const ParallelGzip &) = delete;
    ParallelGzip &operator=(const ParallelGzip &) = delete;

    // Starts writing to `fd` (not owned; not closed here), with one worker
    // for each core this thread may run on. Returns false when memory runs
    // out.
    bool open(int fd);
    // Appends `len` bytes to the stream. False once a write or a deflate
    // failed (errno from a failed write).
    bool write(const void *data, std::size_t len);
    // Deflates and writes what is left and joins the workers. False when
    // anything failed on the way; a second call only says so again.
    bool finish();

private:
    enum class State { Free, Filled, Done };
    struct Slot {
        std::vector<unsigned char> in, out;
        std::size_t in_len = 0, out_len = 0;
        State state = State::Free;
    };

    bool submit();
    bool write_out(Slot &slot);
    bool deflate(libdeflate_compressor *c, Slot &slot);
    void work();
    void stop();

    int fd_ = -1;
    std::atomic<bool> failed_{false};
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_ready_, slot_done_;
    std::size_t filling_ = 0;  // the chunk being filled
    std::size_t next_work_ = 0; // the next chunk for a worker
    std::size_t writing_ = 0;  // the next chunk to write out
    bool stopping_ = false;
    bool finished_ = false;
    libdeflate_compressor *inline_ = nullptr; // without workers
};

} // namespace zv
