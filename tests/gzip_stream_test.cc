// Both inflate engines of the build on the same members: whole members
// read back exactly and stop at their end however the input and output
// are cut up, and a changed checksum, length or header, or a member cut
// short, never reads as a whole member.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <string>
#include <vector>

#include "base/gzip_stream.h"

namespace {

using zv::GzipStream;

std::string data_sample()
{
    // Noise, then text that repeats at distances near the 32 KiB window,
    // so that matches reach back across every output piece.
    std::string s;
    unsigned seed = 7;
    for (int i = 0; i < 200000; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += static_cast<char>(seed >> 16);
    }
    for (int i = 0; i < 4000; ++i)
        s += "line " + std::to_string(i % 1000) + " of a text that repeats\n";
    return s;
}

std::string gzip(const std::string &data)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
    out.resize(libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// The member with a file name and an extra field in its header, as other
// writers (and the packer) add them.
std::string with_name_and_extra(const std::string &member)
{
    std::string out = member.substr(0, 10);
    out[3] = static_cast<char>(out[3] | 0x04 | 0x08);
    out += std::string("\x06\x00ZV\x02\x00xy", 8) + "name.tar" + std::string(1, '\0');
    return out + member.substr(10);
}

struct Result {
    GzipStream::Step last = GzipStream::Step::Going;
    std::string out;
    std::string left;         // input after the member
    uint64_t member_bytes = 0;
};

// Feeds `file` in pieces of `in_piece` bytes with `out_piece` bytes of
// room, until the member ends or fails or the input runs out.
Result run(zv::GzipEngine engine, const std::string &file, size_t in_piece, size_t out_piece)
{
    GzipStream stream(engine);
    stream.start();
    Result r;
    std::vector<unsigned char> out(out_piece);
    size_t at = 0;
    std::string pending;
    for (int idle = 0; idle < 3;) {
        if (pending.empty() && at < file.size()) {
            pending = file.substr(at, in_piece);
            at += pending.size();
        }
        const unsigned char *in = reinterpret_cast<const unsigned char *>(pending.data());
        size_t in_len = pending.size(), made = out.size();
        r.last = stream.inflate(in, in_len, out.data(), made);
        r.out.append(reinterpret_cast<const char *>(out.data()), made);
        const bool moved = made > 0 || in_len < pending.size();
        pending.erase(0, pending.size() - in_len);
        if (r.last != GzipStream::Step::Going)
            break;
        idle = moved || at < file.size() ? 0 : idle + 1;
    }
    r.left = pending + file.substr(at);
    r.member_bytes = stream.member_bytes();
    return r;
}

struct Feeding {
    size_t in_piece, out_piece;
};
constexpr Feeding kFeedings[] = {{1 << 20, 1 << 20}, {512 * 1024, 64 * 1024}, {7, 100}, {1, 33000}};

TEST(GzipStream, AWholeMemberReadsBackAndStopsAtItsEnd)
{
    const std::string data = data_sample();
    const std::string plain = gzip(data);
    const std::string after = std::string("\x1f\x8b", 2) + "next member";
    for (zv::GzipEngine engine : GzipStream::engines())
        for (const std::string &member : {plain, with_name_and_extra(plain)})
            for (const Feeding &f : kFeedings) {
                SCOPED_TRACE(testing::Message() << "engine " << static_cast<int>(engine) << ", header "
                                                << member.size() - plain.size() << ", pieces "
                                                << f.in_piece << "/" << f.out_piece);
                Result r = run(engine, member + after, f.in_piece, f.out_piece);
                EXPECT_EQ(r.last, GzipStream::Step::End);
                EXPECT_TRUE(r.out == data);
                EXPECT_EQ(r.left, after);
                EXPECT_EQ(r.member_bytes, member.size());
            }
}

TEST(GzipStream, DamageOrACutNeverReadsAsAWholeMember)
{
    const std::string data = data_sample();
    const std::string member = gzip(data);
    auto flipped = [&member](size_t at) {
        std::string s = member;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    struct Case {
        const char *what;
        std::string file;
        bool damage_seen; // Damaged, not only an unfinished member
    };
    const Case cases[] = {
        {"a changed magic byte", flipped(1), true},
        {"a changed method", flipped(2), true},
        {"a changed CRC", flipped(member.size() - 6), true},
        {"a changed length", flipped(member.size() - 2), true},
        {"cut in the trailer", member.substr(0, member.size() - 3), false},
        {"cut in the data", member.substr(0, member.size() / 2), false},
        {"cut in the header", member.substr(0, 5), false},
    };
    for (zv::GzipEngine engine : GzipStream::engines())
        for (const Case &c : cases)
            for (const Feeding &f : kFeedings) {
                SCOPED_TRACE(testing::Message() << "engine " << static_cast<int>(engine) << ", "
                                                << c.what << ", pieces " << f.in_piece << "/"
                                                << f.out_piece);
                Result r = run(engine, c.file, f.in_piece, f.out_piece);
                if (c.damage_seen)
                    EXPECT_EQ(r.last, GzipStream::Step::Damaged);
                else
                    EXPECT_EQ(r.last, GzipStream::Step::Going);
            }
}

// A damaged member on which ISA-L has been seen to leave its input count
// wrapped past zero (found by fuzzing the restore): every engine calls it
// damaged, and no count runs past the input given.
TEST(GzipStream, ADamagedMemberNeverCountsPastItsInput)
{
    const unsigned char found[] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                   0x08, 0x00, 0x5a, 0x41, 0x04, 0x00, 0xd0, 0x00, 0xed, 0x9b,
                                   0x93, 0x32, 0x1f, 0x04, 0x2a, 0x00, 0x10, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x08, 0xc2};
    const std::string member(reinterpret_cast<const char *>(found), sizeof found);
    for (zv::GzipEngine engine : GzipStream::engines())
        for (const Feeding &f : kFeedings) {
            SCOPED_TRACE(testing::Message() << "engine " << static_cast<int>(engine) << ", pieces "
                                            << f.in_piece << "/" << f.out_piece);
            Result r = run(engine, member, f.in_piece, f.out_piece);
            EXPECT_NE(r.last, GzipStream::Step::End);
            EXPECT_LE(r.member_bytes, member.size());
        }
}

} // namespace

