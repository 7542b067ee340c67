// A gzip stream deflated on several cores: the data is cut into chunks of
// a fixed size, each deflated on a worker thread into a gzip member of its
// own, and the members written in order. Concatenated members are one
// valid gzip stream (gzip, GNU tar, bsdtar and libarchive read it through),
// and the data read back is exactly the data written.
//
// Each member carries its own length (header to trailer) in a subfield of
// the gzip header's extra field (ID "ZV"; readers skip subfields they do
// not know), so that a reader finds where the next member begins without
// inflating this one, and can inflate members on several cores too. The
// header holds no time stamp, and the cut depends on the bytes alone: the
// same data gives the same stream whatever the cores or the timing.
//
// The workers live inside one owner: they start in open() with every
// signal blocked, and are joined by finish() or the destructor, so they
// never outlive the call that made the owner. With one core, or when no
// thread can be started, the chunks are deflated on the calling thread.
#pragma once

#include <archive.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct libdeflate_compressor;

namespace zv {

// The header of a member as ParallelGzip writes it: the fixed fields, and
// an extra field that holds the one length subfield.
constexpr std::size_t kMarkedHeaderSize = 10 + 2 + 4 + 4;
// A member's header and its trailer (CRC-32 and length of the data).
constexpr std::size_t kMarkedOverhead = kMarkedHeaderSize + 8;

enum class LengthMark { None, Found, Incomplete };

// Reads the length subfield of the gzip member header at `p`, of which
// `n` bytes are at hand: Found with the member's whole length in `length`,
// None when the member carries no such subfield (or `p` begins no gzip
// member), Incomplete when the extra field reaches beyond the `n` bytes.
LengthMark read_length_mark(const unsigned char *p, std::size_t n, uint32_t &length);

class ParallelGzip;

// Opens the archive writer `a` (its format set) so that its output goes
// into `gz`, already open, which must outlive the writer. The tar stream
// ends where its last member does, unpadded, as through libarchive's own
// gzip filter. Returns libarchive's result. The writer's close finishes
// `gz`, but libarchive drops that result: ask `gz.finish()` after it.
int open_archive_into(archive *a, ParallelGzip &gz);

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
    // Why the stream failed: the errno of the failed write, else EIO.
    int error() const { return error_ ? error_ : EIO; }

private:
    enum class State { Free, Filled, Done };
    struct Slot {
        std::vector<unsigned char> in, out;
        std::size_t in_len = 0, out_len = 0;
        State state = State::Free;
    };

    bool submit();
    bool write_out(Slot &slot);
    static bool deflate(libdeflate_compressor *c, Slot &slot);
    void work();
    void stop();

    int fd_ = -1;
    std::atomic<bool> failed_{false};
    int error_ = 0; // set on the thread that writes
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
