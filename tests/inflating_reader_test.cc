// The tar reader that inflates on a worker thread: every shape of gzip
// stream reads back the members written, and damage ends the read as
// libarchive's own gzip filter ends it, with and without the worker.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <zstd.h>
#include <sched.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel_gzip.h"
#include "base/unique_fd.h"
#include "base/inflating_reader.h"
#include "support/sandbox.h"

using namespace zvtest;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

const char *kPath = "/tmp/archive";

// A plain tar of `members`, written by libarchive.
std::string tar_of(const Members &members)
{
    std::vector<char> buf(8 << 20);
    size_t used = 0;
    archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto &[name, data] : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// `data` as gzip members of `piece` bytes each (the last may be shorter).
std::string gzip_members(const std::string &data, size_t piece)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    std::string out;
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        std::string member(libdeflate_gzip_compress_bound(c, n), '\0');
        member.resize(libdeflate_gzip_compress(c, data.data() + at, n, member.data(), member.size()));
        out += member;
    }
    libdeflate_free_compressor(c);
    return out;
}

// `data` as zstd frames of `piece` bytes each, with their checksums, as
// zvpack writes them.
std::string zstd_frames(const std::string &data, size_t piece)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    std::string out;
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        std::string frame(ZSTD_compressBound(n), '\0');
        frame.resize(ZSTD_compress2(c, frame.data(), frame.size(), data.data() + at, n));
        out += frame;
    }
    ZSTD_freeCCtx(c);
    return out;
}

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// The single gzip member `member` (as libdeflate writes it: a bare 10-byte
// header) with its length in a "ZV" subfield, as the packer writes
// members; `lie` is added to the length written.
std::string marked(const std::string &member, long lie = 0)
{
    std::string out = member.substr(0, 10);
    out[3] = static_cast<char>(out[3] | 0x04);
    const long total = static_cast<long>(member.size()) + 10 + lie;
    out += std::string("\x08\x00ZV\x04\x00", 6) + le32(static_cast<uint32_t>(total)) + member.substr(10);
    return out;
}

// `data` as marked gzip members of `piece` bytes each.
std::vector<std::string> marked_members(const std::string &data, size_t piece)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size(); at += piece)
        out.push_back(marked(gzip_members(data.substr(at, piece), piece)));
    return out;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &p : parts)
        out += p;
    return out;
}

// `data` as the packer and the backup write it.
std::string parallel_gzip(const std::string &data)
{
    write_file(kPath, "");
    zv::UniqueFd fd(::open(kPath, O_WRONLY | O_TRUNC | O_CLOEXEC));
    zv::ParallelGzip gz;
    EXPECT_TRUE(gz.open(fd.get()));
    EXPECT_TRUE(gz.write(data.data(), data.size()));
    EXPECT_TRUE(gz.finish());
    return read_file(kPath);
}

std::string noise(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (char &ch : s) {
        seed = seed * 1103515245u + 12345u;
        ch = static_cast<char>(seed >> 16);
    }
    return s;
}

// "NAME SIZE HASH" of each member read whole.
using Summary = std::vector<std::string>;

Summary summary(const Members &members)
{
    Summary out;
    for (const auto &[name, data] : members)
        out.push_back(name + " " + std::to_string(data.size()) + " " +
                      std::to_string(std::hash<std::string>{}(data)));
    return out;
}

struct Read {
    bool opened = false;
    Summary members;
    bool clean_end = false; // the last header read gave ARCHIVE_EOF
};

Read read_with(zv::ArchiveReader reader)
{
    Read r;
    if (!reader)
        return r;
    r.opened = true;
    archive_entry *e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &e)) == ARCHIVE_OK) {
        std::string data;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(reader.get(), buf, sizeof buf)) > 0)
            data.append(buf, static_cast<size_t>(n));
        if (n < 0)
            return r;
        r.members.push_back(std::string(archive_entry_pathname(e)) + " " + std::to_string(data.size()) +
                            " " + std::to_string(std::hash<std::string>{}(data)));
    }
    r.clean_end = rc == ARCHIVE_EOF;
    return r;
}

// The same file through libarchive's own gzip filter.
Read read_by_libarchive()
{
    zv::ArchiveReader reader = zv::make_archive_reader();
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), kPath, 10240) != ARCHIVE_OK)
        return Read{};
    return read_with(std::move(reader));
}

// Runs `body` with the worker and then on one core, where the calling
// thread inflates.
template <typename Body> void with_and_without_worker(Body body)
{
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    {
        SCOPED_TRACE("worker");
        body();
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    {
        SCOPED_TRACE("one core");
        body();
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

Members sample()
{
    return {{"a", noise(300 * 1024, 1)}, {"b", std::string(2 << 20, 'z')}, {"c", ""},
            {"d", noise(70 * 1024, 2)}, {"e", "tail"}};
}

TEST(InflatingReader, EveryStreamShapeReadsBackTheMembers)
{
    const Members members = sample();
    const std::string tar = tar_of(members);
    struct Case {
        const char *what;
        std::string file;
    };
    const Case cases[] = {
        {"one member", gzip_members(tar, tar.size())},
        // Members inflated whole, as a backup writes them.
        {"256 KiB members", gzip_members(tar, 256 * 1024)},
        // Too large to inflate whole, then small ones.
        {"a large member, then small ones",
         gzip_members(tar.substr(0, 1536 * 1024), 1536 * 1024) + gzip_members(tar.substr(1536 * 1024), 100 * 1024)},
        {"bytes after the last member", gzip_members(tar, 256 * 1024) + std::string(5000, 'x')},
        {"not gzip at all", tar},
        {"one zstd frame", zstd_frames(tar, tar.size())},
        {"zstd frames", zstd_frames(tar, 700 * 1024)},
        // Members that carry their length, inflated on the workers.
        {"members as the packer writes them", parallel_gzip(tar)},
        {"marked members, then bytes after them", joined(marked_members(tar, 256 * 1024)) + std::string(100, '\0')},
        // Marked members too large for the workers take the serial path,
        // and so do unmarked ones between marked ones.
        {"marked members of every size",
         joined(marked_members(tar.substr(0, 1536 * 1024), 1536 * 1024)) +
             joined(marked_members(tar.substr(1536 * 1024, 512 * 1024), 512 * 1024)) +
             joined(marked_members(tar.substr(2048 * 1024), 100 * 1024))},
        {"marked members mixed with unmarked ones",
         joined(marked_members(tar.substr(0, 700 * 1024), 200 * 1024)) +
             gzip_members(tar.substr(700 * 1024, 600 * 1024), 300 * 1024) +
             joined(marked_members(tar.substr(1300 * 1024), 256 * 1024))},
    };
    with_and_without_worker([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            write_file(kPath, c.file);
            Read r = read_with(zv::open_inflating_tar(kPath));
            EXPECT_TRUE(r.opened);
            EXPECT_TRUE(r.clean_end);
            EXPECT_EQ(r.members, summary(members));
        }
    });
}

// A cut stream fails where libarchive's gzip filter fails: the open when
// the cut lies in the first 64 KiB of tar data, else the read, with the
// same members read whole before it.
TEST(InflatingReader, ACutStreamEndsTheReadAsLibarchiveEndsIt)
{
    const std::string tar = tar_of(sample());
    const std::string single = gzip_members(tar, tar.size());
    const std::string many = gzip_members(tar, 256 * 1024);
    const std::string packed = parallel_gzip(tar);
    std::vector<std::pair<std::string, std::string>> cases;
    for (int tenth = 0; tenth < 10; ++tenth) {
        cases.emplace_back("one member cut at tenth " + std::to_string(tenth),
                           single.substr(0, single.size() * tenth / 10));
        cases.emplace_back("members cut at tenth " + std::to_string(tenth),
                           many.substr(0, many.size() * tenth / 10));
        cases.emplace_back("marked members cut at tenth " + std::to_string(tenth),
                           packed.substr(0, packed.size() * tenth / 10));
    }
    // Cut within a marked member's header.
    cases.emplace_back("marked members cut in a header", packed.substr(0, packed.find("ZV", 100) + 3));
    with_and_without_worker([&] {
        for (const auto &[what, file] : cases) {
            SCOPED_TRACE(what);
            write_file(kPath, file);
            Read ours = read_with(zv::open_inflating_tar(kPath));
            Read theirs = read_by_libarchive();
            EXPECT_EQ(ours.opened, theirs.opened);
            EXPECT_EQ(ours.clean_end, theirs.clean_end);
            EXPECT_EQ(ours.members, theirs.members);
        }
    });
}

// A changed byte that leaves the deflate data decodable is caught by the
// member's checksum (libarchive's gzip filter reads such a stream to its
// end): the read fails, and every member read before is whole where the
// members are small enough to be inflated whole. A single large member
// streams, and what decodes before its trailer is handed on as it comes
// (the caller refuses the whole read), as through libarchive's filter; so
// does a zstd frame, whose checksum follows its data.
TEST(InflatingReader, AChangedByteFailsTheRead)
{
    const Members members = sample();
    const Summary expected = summary(members);
    const std::string tar = tar_of(members);
    const std::string streams[] = {gzip_members(tar, tar.size()), zstd_frames(tar, 1 << 20),
                                   gzip_members(tar, 256 * 1024), parallel_gzip(tar)};
    with_and_without_worker([&] {
        for (const std::string &many : streams)
        for (size_t at : {size_t{20}, many.size() / 3, many.size() - 6, many.size() - 2}) {
            SCOPED_TRACE(at);
            std::string flipped = many;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x55);
            write_file(kPath, flipped);
            Read ours = read_with(zv::open_inflating_tar(kPath));
            EXPECT_FALSE(ours.clean_end);
            if (&many == &streams[0] || &many == &streams[1])
                continue;
            ASSERT_LE(ours.members.size(), expected.size());
            EXPECT_EQ(ours.members, Summary(expected.begin(), expected.begin() + static_cast<long>(ours.members.size())));
        }
    });
}

// A damaged member that carries its length is lost whole, whatever the
// cores: the read gives the same members with the workers and on one
// core, none of them with data of the damaged member.
TEST(InflatingReader, ADamagedMarkedMemberIsLostWholeOnAnyCores)
{
    const Members members = sample();
    const std::string tar = tar_of(members);
    const std::vector<std::string> parts = marked_members(tar, 256 * 1024);
    ASSERT_GT(parts.size(), 2u);
    // Inside the noise of "a", in the second member: its data still
    // decodes (a stored block), only its checksum tells.
    std::vector<std::string> damaged = parts;
    damaged[1][damaged[1].size() / 2] ^= 0x55;
    write_file(kPath, joined(damaged));
    std::vector<Summary> reads;
    with_and_without_worker([&] {
        Read ours = read_with(zv::open_inflating_tar(kPath));
        EXPECT_FALSE(ours.clean_end);
        reads.push_back(ours.members);
    });
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], reads[1]);
    // "a" needs the second member whole.
    EXPECT_TRUE(reads[1].empty());
}

// The length a member carries is outside input: one that does not match
// where the member ends fails the read, on the workers and on one core,
// with what came before it read whole.
TEST(InflatingReader, AMarkedLengthThatLiesFailsTheRead)
{
    const Members members = sample();
    const Summary expected = summary(members);
    const std::string tar = tar_of(members);
    const std::vector<std::string> parts = marked_members(tar, 256 * 1024);
    ASSERT_GT(parts.size(), 6u);
    const std::string unmarked = gzip_members(tar.substr(3 * 256 * 1024, 256 * 1024), 256 * 1024);
    const long next = static_cast<long>(parts[4].size());
    struct Case {
        const char *what;
        long lie;
    };
    const Case cases[] = {
        {"one byte short", -1},  {"one byte long", 1},          {"the length 0", -static_cast<long>(unmarked.size()) - 10},
        {"the next member too", next}, {"beyond the end of the file", 1L << 30},
    };
    with_and_without_worker([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::string> lying = parts;
            lying[3] = marked(unmarked, c.lie);
            write_file(kPath, joined(lying));
            Read ours = read_with(zv::open_inflating_tar(kPath));
            EXPECT_TRUE(ours.opened);
            EXPECT_FALSE(ours.clean_end);
            ASSERT_LE(ours.members.size(), expected.size());
            EXPECT_EQ(ours.members, Summary(expected.begin(), expected.begin() + static_cast<long>(ours.members.size())));
            // "a" (300 KiB) lies wholly in the first three members.
            EXPECT_GE(ours.members.size(), 1u);
        }
    });
}

TEST(InflatingReader, AMissingFileDoesNotOpen)
{
    EXPECT_FALSE(zv::open_inflating_tar("/tmp/none"));
    EXPECT_FALSE(zv::open_inflating_tar(nullptr));
}

} // namespace
