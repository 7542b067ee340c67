#include "base/inflating_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zstd.h>
#include <zstd_errors.h>

#include "base/gzip_stream.h"
#include "base/parallel_gzip.h"
#include "base/unique_fd.h"
#include "base/worker_threads.h"

namespace zv {

namespace {

// Bytes read from the file at a time, and bytes of tar data per chunk
// handed to libarchive: the block of libarchive's own gzip filter, so
// that a damaged stream loses the same data and fails at the same point.
// A few chunks in flight keep the worker ahead without holding more than
// a megabyte.
constexpr std::size_t kReadSize = 512 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kChunks = 8;
// A member whose data fits here (a backup's members hold 256 KiB) is
// inflated whole by libdeflate, which is several times faster than zlib;
// a larger one streams through GzipStream, and so do the members after it.
constexpr std::size_t kWholeMember = 1024 * 1024;
// Members that carry their length (as the packer and the backup write
// them, 256 KiB of data each) are inflated on several workers at once
// when both the member and its data fit here; larger ones take the path
// above. At most kMaxWorkers workers, two members in flight for each:
// a few megabytes whatever the stream.
constexpr std::size_t kMarkedMax = 384 * 1024;
constexpr unsigned kMaxWorkers = 8;
// The largest zstd window taken: 8 MiB, what zstd's levels up to 19 use
// at most (zvpack's frames use less). A larger one is refused.
constexpr int kZstdWindowLogMax = 23;

enum class Fill { Data, End, Failed };

uint32_t trailer_size_field(const unsigned char *member_end)
{
    const unsigned char *p = member_end - 4;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Workers that inflate whole gzip members handed to them in order, and
// give them back in the same order. One producer thread hands members in
// and takes them out; the workers start with every signal blocked and are
// joined when the pool is freed.
class MemberPool {
public:
    struct Member {
        std::vector<unsigned char> in, out;
        std::size_t in_len = 0, out_len = 0, out_pos = 0;
        bool ok = false, done = false;
    };

    MemberPool() = default;
    ~MemberPool() { stop(); }
    MemberPool(const MemberPool &) = delete;
    MemberPool &operator=(const MemberPool &) = delete;

    bool started() const { return !threads_.empty(); }

    // Starts up to `workers` workers. False when none could be started.
    bool start(unsigned workers)
    {
        try {
            members_.resize(2 * std::size_t{workers});
        } catch (const std::bad_alloc &) {
            return false;
        }
        SignalsBlocked blocked;
        for (unsigned i = 0; i < workers; ++i) {
            libdeflate_decompressor *d = libdeflate_alloc_decompressor();
            if (!d)
                break;
            // A thread that cannot be had (or no memory for its state)
            // leaves the work to the ones there are.
            try {
                threads_.emplace_back([this, d] { work(d); });
            } catch (const std::exception &) {
                libdeflate_free_decompressor(d);
                break;
            }
        }
        return started();
    }

    // The member to fill next (its `in` holding `in_len` bytes, its `out`
    // room for `out_len`), or null while every member is in flight.
    Member *next_free()
    {
        return submitted_ - taken_ < members_.size() ? &members_[submitted_ % members_.size()]
                                                     : nullptr;
    }

    // Hands the member from next_free() to the workers.
    void submit()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            members_[submitted_ % members_.size()].done = false;
            ++submitted_;
        }
        work_ready_.notify_one();
    }

    std::size_t in_flight() const { return submitted_ - taken_; }

    // The oldest member handed in, once it is inflated (`ok` says whether
    // it was whole, of the length its header gave).
    Member &oldest()
    {
        Member &m = members_[taken_ % members_.size()];
        std::unique_lock<std::mutex> lock(mutex_);
        member_done_.wait(lock, [&m] { return m.done; });
        return m;
    }

    // Gives the oldest member back for filling.
    void release()
    {
        members_[taken_ % members_.size()].out_pos = 0;
        ++taken_;
    }

private:
    void work(libdeflate_decompressor *d)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return stopping_ || next_work_ < submitted_; });
            if (stopping_)
                break;
            Member &m = members_[next_work_++ % members_.size()];
            lock.unlock();
            // The CRC and the data length are checked by libdeflate; the
            // member must end exactly where its header said.
            std::size_t used = 0, made = 0;
            bool ok = libdeflate_gzip_decompress_ex(d, m.in.data(), m.in_len, m.out.data(),
                                                    m.out_len, &used, &made) == LIBDEFLATE_SUCCESS &&
                      used == m.in_len && made == m.out_len;
            lock.lock();
            m.ok = ok;
            m.done = true;
            member_done_.notify_one();
        }
        lock.unlock();
        libdeflate_free_decompressor(d);
    }

    void stop() { stop_workers(mutex_, stopping_, work_ready_, threads_); }

    std::vector<Member> members_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_ready_, member_done_;
    // Counts of members: handed in, taken by a worker, given back. Only
    // the producer changes submitted_ and taken_.
    std::size_t submitted_ = 0, next_work_ = 0, taken_ = 0;
    bool stopping_ = false;
};

// The file and the inflater: produces the tar data chunk by chunk. Used by
// one thread at a time.
class Inflater {
public:
    // `positional`: the file is read from its start with pread, whatever
    // the descriptor's offset; otherwise from that offset on with read.
    Inflater(UniqueFd fd, bool positional)
        : fd_(std::move(fd)), next_offset_(positional ? 0 : -1), parallel_(usable_cores() > 1)
    {
    }
    ~Inflater()
    {
        libdeflate_free_decompressor(whole_inflater_);
        ZSTD_freeDCtx(zstd_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // The bytes of the file read so far, for progress reports on the
    // caller's thread while the worker reads.
    const std::atomic<uint64_t> &file_bytes() const { return file_bytes_; }

    // Whether the stream failed because memory ran out (not damage).
    bool out_of_memory() const { return no_memory_; }
    bool zstd() const { return zstd_ != nullptr; }

    // The input buffer. False when memory runs out.
    bool make_buffer()
    {
        try {
            in_.resize(kReadSize);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    // Fills `out` with up to `cap` bytes; `len` is what it holds. A chunk
    // that meets the end holds the data before it, and the next call
    // reports the end; a chunk that meets damage is lost whole, as in
    // libarchive's gzip filter.
    Fill fill(unsigned char *out, std::size_t cap, std::size_t &len)
    {
        len = 0;
        while (len < cap && state_ != State::End && state_ != State::Failed)
            step(out, cap, len);
        if (state_ == State::Failed) {
            len = 0;
            return Fill::Failed;
        }
        return len > 0 ? Fill::Data : Fill::End;
    }

private:
    std::atomic<uint64_t> file_bytes_{0};
    enum class State {
        Start,
        Zstd,
        Raw,
        MemberStart,
        WholeMember,
        InMember,
        ParallelMembers,
        BetweenMembers,
        End,
        Failed
    };
    enum class Whole { Inflated, Stream, Damaged };

    // Moves the unread input to the front and reads more behind it. False
    // on a read error.
    bool read_more()
    {
        if (avail_in_ > 0 && next_in_ != in_.data())
            std::memmove(in_.data(), next_in_, avail_in_);
        next_in_ = in_.data();
        for (;;) {
            unsigned char *to = in_.data() + avail_in_;
            const std::size_t room = in_.size() - avail_in_;
            ssize_t n = next_offset_ >= 0 ? ::pread(fd_.get(), to, room, next_offset_)
                                          : ::read(fd_.get(), to, room);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (next_offset_ >= 0)
                next_offset_ += n;
            if (n == 0)
                eof_ = true;
            avail_in_ += static_cast<std::size_t>(n);
            file_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            return true;
        }
    }

    // Input enough to tell whether a member begins: its two magic bytes,
    // or the end of the file.
    bool have_two_bytes()
    {
        while (avail_in_ < 2 && !eof_)
            if (!read_more())
                return false;
        return true;
    }

    // Input enough to hold `n` bytes (at most the input buffer), or the
    // end of the file. False on a read error.
    bool have_bytes(std::size_t n)
    {
        while (avail_in_ < n && avail_in_ < in_.size() && !eof_)
            if (!read_more())
                return false;
        return true;
    }

    // The length mark of the member that begins at the input. False on a
    // read error; a header cut by the end of the file has no mark.
    bool read_mark(LengthMark &mark, uint32_t &length)
    {
        for (;;) {
            mark = read_length_mark(next_in_, avail_in_, length);
            if (mark != LengthMark::Incomplete)
                return true;
            if (eof_ || avail_in_ == in_.size()) {
                mark = LengthMark::None;
                return true;
            }
            if (!read_more())
                return false;
        }
    }

    // Whether the member that begins at the input goes to the workers: it
    // carries its length, it and its data are small enough, and the file
    // holds all of it (a member cut by the end of the file takes the
    // serial path, which reads as much of it as libarchive would). Sets
    // `length` and `data_len` (from the trailer). False on a read error
    // as well, with `read_failed` set.
    bool parallel_member(uint32_t &length, uint32_t &data_len, bool &read_failed)
    {
        read_failed = false;
        LengthMark mark;
        if (!read_mark(mark, length)) {
            read_failed = true;
            return false;
        }
        if (mark != LengthMark::Found || length < kMarkedOverhead || length > kMarkedMax)
            return false;
        if (!have_bytes(length)) {
            read_failed = true;
            return false;
        }
        if (avail_in_ < length)
            return false;
        data_len = trailer_size_field(next_in_ + length);
        return data_len <= kMarkedMax;
    }

    // Hands members to the workers while some are free and the members
    // at the input go to them. False on a read error.
    bool hand_out_members()
    {
        while (!members_stopped_) {
            MemberPool::Member *m = pool_.next_free();
            if (!m)
                return true;
            if (!have_two_bytes())
                return false;
            uint32_t length = 0, data_len = 0;
            bool read_failed = false;
            if (!starts_member() || !parallel_member(length, data_len, read_failed)) {
                // The end, other bytes, or a member for the serial path:
                // that takes over once the members in flight are out.
                if (read_failed)
                    return false;
                members_stopped_ = true;
                return true;
            }
            try {
                if (m->in.size() < length)
                    m->in.resize(length);
                if (m->out.size() < std::max<std::size_t>(data_len, 1))
                    m->out.resize(std::max<std::size_t>(data_len, 1));
            } catch (const std::bad_alloc &) {
                // The rest takes the serial path.
                members_stopped_ = true;
                parallel_ = false;
                return true;
            }
            std::memcpy(m->in.data(), next_in_, length);
            m->in_len = length;
            m->out_len = data_len;
            next_in_ += length;
            avail_in_ -= length;
            pool_.submit();
        }
        return true;
    }

    // Starts the workers when the member at the input is the first that
    // goes to them. False when it does not, or no worker starts.
    bool start_parallel()
    {
        uint32_t length = 0, data_len = 0;
        bool read_failed = false;
        if (!parallel_ || !parallel_member(length, data_len, read_failed))
            return false;
        if (!pool_.started() && !pool_.start(std::min(usable_cores(), kMaxWorkers))) {
            parallel_ = false;
            return false;
        }
        members_stopped_ = false;
        return true;
    }

    bool starts_zstd() const { return begins_zstd(next_in_, avail_in_); }

    // The zstd decoder, its window bounded so that a frame cannot make
    // it take more memory than a package needs: zvpack's frames use far
    // less, and a frame that asks for more is refused like damage.
    bool start_zstd()
    {
        zstd_ = ZSTD_createDCtx();
        if (!zstd_ || ZSTD_isError(ZSTD_DCtx_setParameter(zstd_, ZSTD_d_windowLogMax,
                                                          kZstdWindowLogMax))) {
            no_memory_ = true;
            return false;
        }
        return true;
    }

    // Frame after frame until the end of the file: a stream that ends
    // inside a frame is cut, and bytes after the last frame that begin
    // none are damage.
    void step_zstd(unsigned char *out, std::size_t cap, std::size_t &len)
    {
        if (avail_in_ == 0 && !eof_ && !read_more()) {
            state_ = State::Failed;
            return;
        }
        if (avail_in_ == 0 && eof_ && zstd_frame_done_) {
            state_ = State::End;
            return;
        }
        ZSTD_inBuffer in{next_in_, avail_in_, 0};
        ZSTD_outBuffer to{out + len, cap - len, 0};
        const std::size_t rc = ZSTD_decompressStream(zstd_, &to, &in);
        if (ZSTD_isError(rc)) {
            fail(ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation);
            return;
        }
        next_in_ += in.pos;
        avail_in_ -= in.pos;
        len += to.pos;
        zstd_frame_done_ = rc == 0;
        // Nothing more to come and nothing moved: the frame is cut short.
        if (eof_ && avail_in_ == 0 && in.pos == 0 && to.pos == 0 && !zstd_frame_done_)
            state_ = State::Failed;
    }

    bool starts_member() const
    {
        return avail_in_ >= 2 && next_in_[0] == 0x1f && next_in_[1] == 0x8b;
    }

    void step(unsigned char *out, std::size_t cap, std::size_t &len)
    {
        switch (state_) {
        case State::Start:
            if (!have_bytes(4)) {
                state_ = State::Failed;
            } else if (starts_zstd()) {
                state_ = start_zstd() ? State::Zstd : State::Failed;
            } else if (!starts_member()) {
                state_ = State::Raw;
            } else {
                state_ = State::MemberStart;
            }
            return;
        case State::MemberStart: {
            if (start_parallel()) {
                state_ = State::ParallelMembers;
                return;
            }
            LengthMark mark;
            if (!read_mark(mark, mark_length_)) {
                state_ = State::Failed;
                return;
            }
            marked_ = mark == LengthMark::Found;
            switch (inflate_whole()) {
            case Whole::Inflated: state_ = State::WholeMember; return;
            case Whole::Damaged: state_ = State::Failed; return;
            case Whole::Stream: state_ = start_streaming() ? State::InMember : State::Failed; return;
            }
            return;
        }
        case State::ParallelMembers: {
            if (!hand_out_members()) {
                state_ = State::Failed;
                return;
            }
            if (pool_.in_flight() == 0) {
                state_ = State::BetweenMembers;
                return;
            }
            MemberPool::Member &m = pool_.oldest();
            if (!m.ok) {
                state_ = State::Failed;
                return;
            }
            std::size_t n = std::min(m.out_len - m.out_pos, cap - len);
            std::memcpy(out + len, m.out.data() + m.out_pos, n);
            len += n;
            m.out_pos += n;
            if (m.out_pos == m.out_len)
                pool_.release();
            return;
        }
        case State::WholeMember: {
            std::size_t n = std::min(whole_len_ - whole_pos_, cap - len);
            std::memcpy(out + len, whole_.data() + whole_pos_, n);
            len += n;
            whole_pos_ += n;
            if (whole_pos_ == whole_len_)
                state_ = State::BetweenMembers;
            return;
        }
        case State::Zstd: step_zstd(out, cap, len); return;
        case State::Raw: {
            if (avail_in_ == 0) {
                if (eof_) {
                    state_ = State::End;
                    return;
                }
                if (!read_more())
                    state_ = State::Failed;
                return;
            }
            std::size_t n = std::min<std::size_t>(avail_in_, cap - len);
            std::memcpy(out + len, next_in_, n);
            len += n;
            next_in_ += n;
            avail_in_ -= n;
            return;
        }
        case State::BetweenMembers:
            if (!have_two_bytes()) {
                state_ = State::Failed;
            } else if (!starts_member()) {
                // The end of the file, or bytes after the last member
                // that begin no other: the stream ends here.
                state_ = State::End;
            } else {
                state_ = State::MemberStart;
            }
            return;
        case State::InMember: {
            if (avail_in_ == 0 && !eof_ && !read_more()) {
                state_ = State::Failed;
                return;
            }
            std::size_t made = cap - len;
            const std::size_t had = avail_in_;
            const GzipStream::Step rc = stream_->inflate(next_in_, avail_in_, out + len, made);
            len += made;
            switch (rc) {
            case GzipStream::Step::End:
                // A member that carries its length must end there.
                state_ = marked_ && stream_->member_bytes() != mark_length_ ? State::Failed
                                                                           : State::BetweenMembers;
                return;
            case GzipStream::Step::Damaged: fail(false); return;
            case GzipStream::Step::NoMemory: fail(true); return;
            case GzipStream::Step::Going: break;
            }
            // Nothing more to come: the member is cut short. (The engine
            // may hold the last input and give its data on a later call,
            // so the end only counts where a call moved nothing.)
            if (eof_ && avail_in_ == 0 && made == 0 && had == 0)
                state_ = State::Failed;
            return;
        }
        case State::End:
        case State::Failed:
            return;
        }
    }

    // Inflates the member that begins at the input whole, when it fits
    // into kWholeMember (its checksum and length checked, and where it
    // carries its own length, that too). Stream when it does not fit or
    // cannot be read so: zlib then takes it, and a damaged member fails
    // there as it would have.
    Whole inflate_whole()
    {
        if (!whole_members_)
            return Whole::Stream;
        if (!whole_inflater_) {
            whole_inflater_ = libdeflate_alloc_decompressor();
            try {
                whole_.resize(kWholeMember);
            } catch (const std::bad_alloc &) {
                whole_members_ = false;
                return Whole::Stream;
            }
            if (!whole_inflater_) {
                whole_members_ = false;
                return Whole::Stream;
            }
        }
        // As much of the member as the input holds.
        if (!have_bytes(in_.size()))
            return Whole::Stream;
        std::size_t used = 0;
        const libdeflate_result rc =
            libdeflate_gzip_decompress_ex(whole_inflater_, next_in_, avail_in_, whole_.data(),
                                          whole_.size(), &used, &whole_len_);
        if (rc != LIBDEFLATE_SUCCESS) {
            // A member that carries its length and lies wholly in the
            // input was read whole: bad data there is damage, and the
            // member is lost whole, as on the workers. Streaming it would
            // hand on what decodes before the checksum says it is wrong.
            if (rc == LIBDEFLATE_BAD_DATA && marked_ && mark_length_ <= avail_in_)
                return Whole::Damaged;
            // After one member too large for this, the rest stream.
            whole_members_ = false;
            return Whole::Stream;
        }
        if (marked_ && used != mark_length_)
            return Whole::Damaged;
        next_in_ += used;
        avail_in_ -= used;
        whole_pos_ = 0;
        return Whole::Inflated;
    }

    bool start_streaming()
    {
        if (!stream_) {
            stream_.reset(new (std::nothrow) GzipStream);
            if (!stream_) {
                no_memory_ = true;
                return false;
            }
        }
        stream_->start();
        return true;
    }

    void fail(bool no_memory)
    {
        state_ = State::Failed;
        no_memory_ = no_memory_ || no_memory;
    }

    UniqueFd fd_;
    off_t next_offset_; // where pread goes on, or -1 for read
    std::vector<unsigned char> in_;
    libdeflate_decompressor *whole_inflater_ = nullptr;
    std::vector<unsigned char> whole_;
    std::size_t whole_len_ = 0, whole_pos_ = 0;
    bool whole_members_ = true;
    // The member being read on this thread carries its length, this one.
    bool marked_ = false;
    uint32_t mark_length_ = 0;
    // Whether members may go to workers, and whether handing them out
    // stopped at one that does not go.
    bool parallel_;
    bool members_stopped_ = false;
    // Declared after the input: its workers only touch their members.
    MemberPool pool_;
    // The input at hand: avail_in_ bytes at next_in_, inside in_.
    const unsigned char *next_in_ = nullptr;
    std::size_t avail_in_ = 0;
    std::unique_ptr<GzipStream> stream_;
    ZSTD_DCtx *zstd_ = nullptr;
    bool zstd_frame_done_ = false;
    bool eof_ = false;
    bool no_memory_ = false;
    State state_ = State::Start;
};

// The tar data handed to libarchive: chunks filled by the worker in a
// ring, taken in order by the read callback. The chunk last handed out
// stays the reader's until the next read, as libarchive requires.
class Feed {
public:
    Feed(UniqueFd fd, bool positional) : inflater_(std::move(fd), positional) {}
    ~Feed() { stop(); }

    const std::atomic<uint64_t> &file_bytes() const { return inflater_.file_bytes(); }
    // The errno of a failed read: ENOMEM when memory ran out, else EIO.
    // Read once the failed chunk is handed out (the worker is done).
    int error() const { return inflater_.out_of_memory() ? ENOMEM : EIO; }
    // Whether the stream is zstd (read, as error(), once the worker is done).
    bool zstd() const { return inflater_.zstd(); }
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;

    // Makes the chunks and starts the worker. False when memory runs out.
    bool start()
    {
        try {
            chunks_.resize(usable_cores() > 1 ? kChunks : 1);
            for (Chunk &c : chunks_)
                c.data.resize(kChunkSize);
        } catch (const std::bad_alloc &) {
            return false;
        }
        if (!inflater_.make_buffer())
            return false;
        if (chunks_.size() > 1) {
            SignalsBlocked blocked;
            try {
                worker_ = std::thread([this] { work(); });
            } catch (const std::exception &) {
                // Without the worker, the reading thread inflates.
            }
        }
        return true;
    }

    // Whether the first chunk inflates: a stream damaged or cut within it
    // does not open, as with libarchive's gzip filter.
    bool first_chunk_readable()
    {
        if (!worker_.joinable()) {
            Chunk &c = chunks_[0];
            c.fill = inflater_.fill(c.data.data(), c.data.size(), c.len);
            c.filled = true;
            return c.fill != Fill::Failed;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        Chunk &c = chunks_[0];
        chunk_filled_.wait(lock, [&c] { return c.filled; });
        return c.fill != Fill::Failed;
    }

    // The next piece of tar data: its length, 0 at the end, -1 on failure.
    la_ssize_t next(const void **buf)
    {
        if (!worker_.joinable()) {
            Chunk &c = chunks_[0];
            // The first chunk was filled by the open.
            if (!c.filled)
                c.fill = inflater_.fill(c.data.data(), c.data.size(), c.len);
            c.filled = false;
            return hand_out(c, buf);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_) {
            chunks_[taken_ % chunks_.size()].filled = false;
            ++taken_;
            holding_ = false;
            chunk_free_.notify_one();
        }
        Chunk &c = chunks_[taken_ % chunks_.size()];
        chunk_filled_.wait(lock, [&c] { return c.filled; });
        if (c.fill == Fill::Data)
            holding_ = true;
        return hand_out(c, buf);
    }

private:
    struct Chunk {
        std::vector<unsigned char> data;
        std::size_t len = 0;
        Fill fill = Fill::End;
        bool filled = false;
    };

    static la_ssize_t hand_out(const Chunk &c, const void **buf)
    {
        *buf = c.data.data();
        switch (c.fill) {
        case Fill::Data: return static_cast<la_ssize_t>(c.len);
        case Fill::End: return 0;
        case Fill::Failed: break;
        }
        return -1;
    }

    void work()
    {
        for (std::size_t made = 0;; ++made) {
            Chunk &c = chunks_[made % chunks_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                chunk_free_.wait(lock, [this, &c] { return stopping_ || !c.filled; });
                if (stopping_)
                    return;
            }
            // The chunk is the worker's alone until it is marked filled.
            Fill fill = inflater_.fill(c.data.data(), c.data.size(), c.len);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                c.fill = fill;
                c.filled = true;
            }
            chunk_filled_.notify_one();
            // After the end or a failure, the reader sees that chunk for
            // good.
            if (fill != Fill::Data)
                return;
        }
    }

    void stop()
    {
        if (!worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        chunk_free_.notify_one();
        worker_.join();
    }

    Inflater inflater_;
    std::vector<Chunk> chunks_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable chunk_free_, chunk_filled_;
    std::size_t taken_ = 0;
    bool holding_ = false;
    bool stopping_ = false;
};

void set_feed_error(archive *a, const Feed &feed)
{
    if (feed.error() == ENOMEM)
        archive_set_error(a, ENOMEM, "memory ran out");
    else
        archive_set_error(a, EIO, feed.zstd() ? "the zstd stream is damaged or cannot be read"
                                              : "the gzip stream is damaged or cannot be read");
}

int open_feed(archive *a, void *data)
{
    if (static_cast<Feed *>(data)->first_chunk_readable())
        return ARCHIVE_OK;
    set_feed_error(a, *static_cast<Feed *>(data));
    return ARCHIVE_FATAL;
}

la_ssize_t read_feed(archive *a, void *data, const void **buf)
{
    la_ssize_t n = static_cast<Feed *>(data)->next(buf);
    if (n < 0)
        set_feed_error(a, *static_cast<Feed *>(data));
    return n;
}

// libarchive calls this once, when the reader is closed or freed, and also
// when opening fails: the feed (and its worker) ends here.
int close_feed(archive *, void *data)
{
    delete static_cast<Feed *>(data);
    return ARCHIVE_OK;
}

} // namespace

namespace {

ArchiveReader open_feed_reader(UniqueFd fd, bool positional,
                               const std::atomic<uint64_t> **file_bytes)
{
    if (!fd)
        return nullptr;
    ArchiveReader reader = make_archive_reader();
    // Either fails only for the memory it cannot have.
    if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
        errno = ENOMEM;
        return nullptr;
    }
    Feed *feed = new (std::nothrow) Feed(std::move(fd), positional);
    if (!feed) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!feed->start()) {
        delete feed;
        errno = ENOMEM;
        return nullptr;
    }
    // From here on, close_feed owns the feed.
    if (archive_read_open(reader.get(), feed, open_feed, read_feed, close_feed) != ARCHIVE_OK) {
        const int error = archive_errno(reader.get());
        reader.reset();
        errno = error;
        return nullptr;
    }
    if (file_bytes)
        *file_bytes = &feed->file_bytes();
    return reader;
}

} // namespace

bool begins_zstd(const unsigned char *p, std::size_t n)
{
    return n >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd;
}

ArchiveReader open_inflating_tar(const char *path, const std::atomic<uint64_t> **file_bytes)
{
    if (!path)
        return nullptr;
    return open_feed_reader(UniqueFd(::open(path, O_RDONLY | kOpenBaseFlags)), false, file_bytes);
}

ArchiveReader open_inflating_tar_fd(int fd, const std::atomic<uint64_t> **file_bytes)
{
    if (fd < 0)
        return nullptr;
    return open_feed_reader(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), true, file_bytes);
}

} // namespace zv
