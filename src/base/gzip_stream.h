// One gzip member inflated as a stream, piece by piece, by the fastest
// engine this build has: ISA-L's igzip where it was found at configure
// time (two to three times zlib on one core), else zlib. Either checks the
// header, the member's CRC-32 and its data length, and stops at the
// member's end, so that whatever follows (another member, other bytes) is
// left in the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zv {

enum class GzipEngine { Zlib, Isal };

class GzipStream {
public:
    enum class Step {
        Going,    // more input or more room is wanted
        End,      // the member ended, whole and with a matching checksum
        Damaged,  // bad data, header, checksum or length
        NoMemory, // the engine's state could not be had
    };

    // The engines of this build, fastest first.
    static std::vector<GzipEngine> engines();

    explicit GzipStream(GzipEngine engine = engines().front());
    ~GzipStream();
    GzipStream(const GzipStream &) = delete;
    GzipStream &operator=(const GzipStream &) = delete;

    // Begins a member: the next input is its first byte.
    void start();

    // Inflates from `in` (`in_len` bytes) into `out` (room for `out_len`
    // bytes); afterwards `in` and `in_len` say what is left of the input
    // and `out_len` how much was written. After End the input left begins
    // after the member; after Damaged or NoMemory nothing more is read
    // until start().
    Step inflate(const unsigned char *&in, std::size_t &in_len, unsigned char *out,
                 std::size_t &out_len);

    // Bytes of the member read so far, header and trailer included.
    uint64_t member_bytes() const { return member_bytes_; }

private:
    struct Engine;
    GzipEngine kind_;
    std::unique_ptr<Engine> engine_;
    uint64_t member_bytes_ = 0;
    bool failed_ = false;
};

} // namespace zv
