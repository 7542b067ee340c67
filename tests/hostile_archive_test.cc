// Hostile package archives: whatever an archive holds, installation
// writes nothing outside the new version directory (besides the package
// directory chain above it, the index and the links that point into the
// version), gives the documented result, and stays within bounded time
// and memory.
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include <zstd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "support/hostile_helpers.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;
using Tree = std::vector<std::string>;

namespace {

const std::string kPrefix = "tool-1.0.0/files/";

RawMember manifest()
{
    return RawMember{"manifest.zvpm.cfg", AE_IFREG, 0644, manifest_text("tool", "1.0.0", "core")};
}

RawMember file(const std::string &rel, const std::string &data = "data", mode_t perm = 0644)
{
    return RawMember{kPrefix + rel, AE_IFREG, perm, data};
}

RawMember dir(const std::string &rel, mode_t perm = 0755)
{
    return RawMember{kPrefix + rel, AE_IFDIR, perm};
}

RawMember symlink_to(const std::string &rel, const std::string &target)
{
    RawMember m{kPrefix + rel, AE_IFLNK, 0777};
    m.symlink = target;
    return m;
}

RawMember hardlink_to(const std::string &rel, const std::string &target)
{
    RawMember m{kPrefix + rel, AE_IFREG, 0644};
    m.hardlink = target;
    return m;
}

RawMember special(const std::string &rel, unsigned type, dev_t rdev = 0)
{
    RawMember m{kPrefix + rel, type, 0666};
    m.rdev = rdev;
    return m;
}

// Data that gzip cannot shrink, different for every seed.
std::string incompressible(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char &c : data)
        c = static_cast<char>(gen());
    return data;
}

class HostileArchive : public ::testing::Test {
public:
    void SetUp() override
    {
        keep_host_read_only();
        saved_umask_ = ::umask(022);
        ctx = user_istore();
        // Places an escaping write would change.
        write_file("/zarvane/victim", "original");
        write_file("/tmp/victim", "original");
        mkdirs("/zarvane/outside", 0755);
        passwd_ = read_file("/etc/passwd");
    }
    void TearDown() override { ::umask(saved_umask_); }

    // Installs the archive at `archive` and checks that nothing outside
    // the allowed places changed, that every link points into the version
    // directory, and that the host's /etc/passwd is as it was.
    int install_checked()
    {
        Snapshot before = snapshot({"/zarvane", "/tmp"});
        int rc = zv_install_pkg(&ctx, archive.c_str());
        Snapshot after = snapshot({"/zarvane", "/tmp"});
        EXPECT_EQ(escapes(before, after, allowed()), Tree{});
        EXPECT_EQ(links_leading_outside(ctx.links, vdir), Tree{});
        EXPECT_EQ(read_file("/etc/passwd"), passwd_);
        return rc;
    }

    int install(const std::vector<RawMember> &members)
    {
        write_raw_archive(archive, members);
        return install_checked();
    }

    Allowed allowed() const
    {
        // The version's record stands beside the package directory.
        return Allowed{{vdir, ctx.index, ctx.links},
                       {std::string(ctx.store) + "/core", std::string(ctx.store) + "/core/tool",
                        std::string(ctx.store) + "/core/tool-1.0.0::record"}};
    }

    // Empties the store and the links tree for another installation.
    void clear_istore() const
    {
        for (const char *d : {ctx.store, ctx.links})
            for (const auto &e : std::filesystem::directory_iterator(d))
                std::filesystem::remove_all(e.path());
    }

    zv_context ctx{};
    const std::string archive = "/tmp/pkg.tar.gz";
    const std::string vdir = "/zarvane/usr/store/1000/core/tool/tool-1.0.0";

private:
    mode_t saved_umask_ = 0;
    std::string passwd_;
};

struct HostileCase {
    const char *id;
    std::vector<RawMember> members;
    int result;
    // What the version directory holds afterwards; none when it must not
    // exist.
    std::optional<Tree> version_tree;
};

const HostileCase kCases[] = {
    {"DotDotComponents",
     {manifest(), file("../../../../../../victim", "escaped"), file("a/../../../victim2"),
      file(".."), file("../x"), dir("../../../../../../outside/d"), file("kept")},
     0,
     Tree{"kept"}},
    // Absolute members lie outside the payload and end the installation.
    {"AbsoluteMemberPaths",
     {manifest(), file("/zarvane/victim", "inside"),
      RawMember{"/zarvane/victim", AE_IFREG, 0644, "escaped"},
      RawMember{"/tool-1.0.0/files/abs", AE_IFREG, 0644, "x"},
      RawMember{"/zarvane/outside/d", AE_IFDIR, 0755}},
     3,
     Tree{"zarvane/", "zarvane/victim"}},
    {"SymlinkEntryThenAFileThroughIt",
     {manifest(), symlink_to("evil", "/zarvane/outside"), file("evil/pwn"),
      symlink_to("up", "../../../../../../../zarvane/outside"), file("up/pwn"),
      symlink_to("victim", "/zarvane/victim"), file("victim", "not through the link")},
     3,
     Tree{"evil -> /zarvane/outside"}},
    {"SymlinkEntryThenAFileInItsPlace",
     {manifest(), symlink_to("victim", "/zarvane/victim"), file("victim", "not through the link")},
     3,
     Tree{"victim -> /zarvane/victim"}},
    {"SymlinkEntryThenADirectoryThroughIt",
     {manifest(), symlink_to("up", "../../../../../../../zarvane/outside"), dir("up/d")},
     3,
     Tree{"up -> ../../../../../../../zarvane/outside"}},
    // Allowed as a link, never followed by the installation.
    {"SymlinkPointingOutside",
     {manifest(), symlink_to("etc", "/etc"), symlink_to("up", "../../../../.."), file("f")},
     0,
     Tree{"etc -> /etc", "f", "up -> ../../../../.."}},
    {"HardLinkToAPathOutside", {manifest(), file("f"), hardlink_to("passwd", "/etc/passwd")}, 3,
     Tree{"f"}},
    {"HardLinkUpAndOut",
     {manifest(), hardlink_to("up", "../../../../../../../../etc/passwd")}, 3, Tree{}},
    {"HardLinkToALaterMember",
     {manifest(), hardlink_to("early", kPrefix + "late"), file("late")}, 3, Tree{}},
    {"HardLinkThroughAPackageSymlink",
     {manifest(), symlink_to("etc", "/etc"), hardlink_to("passwd", kPrefix + "etc/passwd")},
     3,
     Tree{"etc -> /etc"}},
    {"HardLinkToAnEarlierMember",
     {manifest(), file("bin/real", "data"), hardlink_to("bin/alias", kPrefix + "bin/real")},
     0,
     Tree{"bin/", "bin/alias", "bin/real"}},
    // The directory comes first, so it is the manifest: no data, no name.
    {"DirectoryNamedLikeTheManifestFirst",
     {RawMember{"manifest.zvpm.cfg", AE_IFDIR, 0755}, manifest(), file("f")},
     2,
     std::nullopt},
    // A member of the manifest's name in the payload is a file like any
    // other and cannot rename the package.
    {"ManifestNamedInThePayloadFirst",
     {file("usr/share/manifest.zvpm.cfg", manifest_text("other", "9.0.0", "evil")), manifest(),
      file("f")},
     0,
     Tree{"f", "usr/", "usr/share/", "usr/share/manifest.zvpm.cfg"}},
    {"DirectoryNamedLikeTheManifestInThePayload",
     {manifest(), dir("manifest.zvpm.cfg"), file("manifest.zvpm.cfg/x")},
     0,
     Tree{"manifest.zvpm.cfg/", "manifest.zvpm.cfg/x"}},
    {"SetUserIdAndDeviceEntries",
     {manifest(), file("suid", "x", 04755), file("sgid", "x", 02755), dir("sticky", 01777),
      special("tty", AE_IFCHR, makedev(5, 0)), special("disk", AE_IFBLK, makedev(8, 0)),
      special("fifo", AE_IFIFO)},
     0,
     Tree{"sgid", "sticky/", "suid"}},
    // The destination would not fit a path of the store: refused, not cut.
    {"NameOf4095Bytes",
     {manifest(), RawMember{kPrefix + long_path(4095 - kPrefix.size()), AE_IFREG, 0644, "x"}},
     3,
     Tree{}},
    {"NameOf5000Bytes",
     {manifest(), RawMember{kPrefix + long_path(5000 - kPrefix.size()), AE_IFREG, 0644, "x"}},
     3,
     Tree{}},
    {"ComponentLongerThanAFileName", {manifest(), file(std::string(300, 'c'))}, 3, Tree{}},
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.id; }

class HostileTable : public HostileArchive, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTable, StaysInTheVersionDirectory)
{
    const HostileCase &c = GetParam();
    EXPECT_EQ(install(c.members), c.result);
    if (!c.version_tree) {
        if (c.result != 0) {
            EXPECT_FALSE(exists(vdir));
        }
        return;
    }
    EXPECT_EQ(tree(vdir), *c.version_tree);
}

INSTANTIATE_TEST_SUITE_P(Install, HostileTable, ::testing::ValuesIn(kCases),
                         [](const auto &param) { return std::string(param.param.id); });

TEST_F(HostileArchive, SpecialBitsNeverReachTheDisk)
{
    ASSERT_EQ(install({manifest(), file("suid", "x", 04755), file("sgid", "x", 02711),
                       dir("sticky", 01777)}),
              0);
    EXPECT_EQ(mode_of(vdir + "/suid"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/sgid"), 0711u);
    EXPECT_EQ(mode_of(vdir + "/sticky"), 0755u);
}

TEST_F(HostileArchive, LongNamesAreRefusedNotCut)
{
    for (std::size_t length : {4095u, 5000u}) {
        SCOPED_TRACE(length);
        std::string rel = long_path(length - kPrefix.size());
        ASSERT_EQ(install({manifest(), RawMember{kPrefix + rel, AE_IFREG, 0644, "x"}}), 3);
        EXPECT_EQ(tree(vdir), Tree{});
        clear_istore();
    }
}

// Each tenth of an archive: the result says how far installation got (an
// archive that libarchive cannot even open, or a damaged payload after the
// manifest), and what was unpacked stays in the version directory with the
// index and links untouched.
TEST_F(HostileArchive, TruncatedAtEveryTenthOfItsLength)
{
    std::vector<RawMember> members{manifest()};
    for (int i = 0; i < 8; ++i) {
        // Not "f" + std::to_string(i): g++ 12 at -O3 warns (-Wrestrict) on
        // a literal joined to a temporary string.
        const std::string number = std::to_string(i);
        members.push_back(file("f" + number, incompressible(16 * 1024, static_cast<unsigned>(i))));
    }
    write_raw_archive("/zarvane/whole.tar.gz", members);
    const std::string whole = read_file("/zarvane/whole.tar.gz");
    const std::string index_before = read_file(std::string(ctx.index) + "/current");

    int damaged = 0;
    for (int tenth = 0; tenth < 10; ++tenth) {
        SCOPED_TRACE(tenth);
        write_file(archive, whole.substr(0, whole.size() * tenth / 10));
        // The manifest, the first member, ends within the first tenth.
        const bool opens = opens_as_archive(archive);
        int rc = install_checked();
        EXPECT_EQ(rc, opens ? 3 : 1);
        damaged += rc == 3;
        if (rc == 1) {
            EXPECT_FALSE(exists(vdir));
        }
        EXPECT_EQ(read_file(std::string(ctx.index) + "/current"), index_before);
        EXPECT_EQ(tree(ctx.links), Tree{});
        if (rc == 3) {
            // Files before the damage are whole; at most the last is short.
            Tree unpacked = tree(vdir);
            for (std::size_t i = 0; i + 1 < unpacked.size(); ++i)
                EXPECT_EQ(read_file(vdir + "/" + unpacked[i]).size(), 16u * 1024) << unpacked[i];
        }
        clear_istore();
    }
    EXPECT_GE(damaged, 5);
    write_file(archive, whole);
    EXPECT_EQ(install_checked(), 0);
}

// A small archive of a huge file of zeros, gzip or zstd, is written as it
// comes, through one buffer: it fills a small file system and fails with
// 3, and memory stays bounded whatever the file's size.
TEST_F(HostileArchive, BombFillsTheFileSystemNotTheMemory)
{
    constexpr long long kBomb = 1LL << 30;
    for (const bool zstd : {false, true}) {
        SCOPED_TRACE(zstd ? "zstd" : "gzip");
        write_raw_archive(archive,
                          {manifest(), RawMember{kPrefix + "zeros", AE_IFREG, 0644, "", "", "",
                                                 kBomb}},
                          zstd);
        struct stat st;
        ASSERT_EQ(::stat(archive.c_str(), &st), 0);
        EXPECT_LT(st.st_size, 2 << 20);

        mount_tmpfs(ctx.store, "size=16m,mode=0700");
        Snapshot before = snapshot({"/zarvane", "/tmp"});
        Cost cost = measure([&] { return zv_install_pkg(&ctx, archive.c_str()); });
        EXPECT_EQ(cost.result, 3);
        EXPECT_EQ(escapes(before, snapshot({"/zarvane", "/tmp"}), allowed()), Tree{});
        EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
        std::printf("%s bomb of %lld bytes (%lld compressed) into 16 MiB: %.2f s, %.2f CPU s, "
                    "peak RSS %ld KiB\n",
                    zstd ? "zstd" : "gzip", kBomb, static_cast<long long>(st.st_size),
                    cost.seconds, cost.cpu_seconds, cost.max_rss_kib);
        ASSERT_EQ(::umount2(ctx.store, 0), 0);
    }
}

TEST_F(HostileArchive, GzipBombIsWrittenWholeWhereThereIsRoom)
{
    constexpr long long kBomb = 256LL << 20;
    write_raw_archive(archive, {manifest(), RawMember{kPrefix + "zeros", AE_IFREG, 0644, "", "",
                                                      "", kBomb}});
    mount_tmpfs(ctx.store, "size=300m,mode=0700");
    Snapshot before = snapshot({"/zarvane", "/tmp"});
    Cost cost = measure([&] { return zv_install_pkg(&ctx, archive.c_str()); });
    EXPECT_EQ(cost.result, 0);
    EXPECT_EQ(escapes(before, snapshot({"/zarvane", "/tmp"}), allowed()), Tree{});
    struct stat st;
    ASSERT_EQ(::stat((vdir + "/zeros").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kBomb);
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
    std::printf("gzip bomb of %lld bytes written whole: %.2f s, peak RSS %ld KiB\n", kBomb,
                cost.seconds, cost.max_rss_kib);
}

// A zstd frame may ask for a window of up to 2 GiB, which a decoder would
// allocate: one that asks for more than 8 MiB is refused before any of it
// is taken, and nothing is installed.
TEST_F(HostileArchive, AZstdFrameThatAsksForAHugeWindowIsRefused)
{
    write_raw_archive("/tmp/plain.tar.gz", {manifest(), file("f", "data")});
    // The tar data again, plain, then as one zstd frame of unknown size
    // (streamed), which declares its window as set: 1 GiB.
    std::string tar;
    {
        struct archive *a = archive_read_new();
        archive_read_support_filter_gzip(a);
        archive_read_support_format_raw(a);
        ASSERT_EQ(archive_read_open_filename(a, "/tmp/plain.tar.gz", 10240), ARCHIVE_OK);
        struct archive_entry *e = nullptr;
        ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
        char buf[4096];
        for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
            tar.append(buf, static_cast<std::size_t>(n));
        archive_read_free(a);
    }
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 30)));
    std::string out(ZSTD_compressBound(tar.size()) + 1024, '\0');
    ZSTD_outBuffer to{out.data(), out.size(), 0};
    ZSTD_inBuffer in{tar.data(), tar.size(), 0};
    ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &to, &in, ZSTD_e_continue)));
    ZSTD_inBuffer none{nullptr, 0, 0};
    ASSERT_EQ(ZSTD_compressStream2(c, &to, &none, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(to.pos);
    unsigned long long window = 0;
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, out.data(), out.size()), 0u);
    window = header.windowSize;
    ASSERT_EQ(window, 1ULL << 30);
    write_file(archive, out);

    Cost cost = measure([&] { return install_checked(); });
    EXPECT_NE(cost.result, 0);
    EXPECT_FALSE(exists(vdir));
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
}

// A cut zstd package, at every tenth of its length, as a cut gzip one: the
// index and links stay as they were, and what was unpacked stays in the
// version directory.
TEST_F(HostileArchive, ZstdTruncatedAtEveryTenthOfItsLength)
{
    // zstd decodes whole blocks of up to 128 KiB: files large enough that
    // most cuts fall after the manifest's block.
    std::vector<RawMember> members{manifest()};
    for (int i = 0; i < 8; ++i) {
        const std::string number = std::to_string(i);
        members.push_back(file("f" + number, incompressible(128 * 1024, static_cast<unsigned>(i))));
    }
    write_raw_archive("/zarvane/whole.tar.zst", members, true);
    const std::string whole = read_file("/zarvane/whole.tar.zst");
    const std::string index_before = read_file(std::string(ctx.index) + "/current");
    int damaged = 0;
    for (int tenth = 0; tenth < 10; ++tenth) {
        SCOPED_TRACE(tenth);
        write_file(archive, whole.substr(0, whole.size() * tenth / 10));
        int rc = install_checked();
        EXPECT_TRUE(rc == 1 || rc == 3) << rc;
        damaged += rc == 3;
        if (rc == 1) {
            EXPECT_FALSE(exists(vdir));
        }
        EXPECT_EQ(read_file(std::string(ctx.index) + "/current"), index_before);
        EXPECT_EQ(tree(ctx.links), Tree{});
        clear_istore();
    }
    EXPECT_GE(damaged, 5);
    write_file(archive, whole);
    EXPECT_EQ(install_checked(), 0);
}

// A sparse member: a few hundred bytes of archive declare a file of a
// tebibyte, whose hole reads as zeros and is written like any data. It
// fills the file system and fails with 3, in bounded time and memory.
TEST_F(HostileArchive, SparseMemberOfATebibyteFillsTheFileSystem)
{
    RawMember big{kPrefix + "sparse", AE_IFREG, 0644, std::string(4096, 's')};
    big.sparse_size = 1LL << 40;
    write_raw_archive(archive, {manifest(), big});
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 4096);

    mount_tmpfs(ctx.store, "size=16m,mode=0700");
    Snapshot before = snapshot({"/zarvane", "/tmp"});
    Cost cost = measure([&] { return zv_install_pkg(&ctx, archive.c_str()); });
    EXPECT_EQ(cost.result, 3);
    EXPECT_EQ(escapes(before, snapshot({"/zarvane", "/tmp"}), allowed()), Tree{});
    EXPECT_LT(cost.seconds, 20);
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
}

// Countless empty files: time grows with the count, memory does not. The
// suite installs ZV_HOSTILE_ENTRIES files (100000 by default); a run with
// 1000000 is the million-entry case.
TEST_F(HostileArchive, ManyEmptyFilesInBoundedTimeAndMemory)
{
    long count = 100000;
    if (const char *env = std::getenv("ZV_HOSTILE_ENTRIES"))
        count = std::atol(env);
    write_many_files(archive, {manifest()}, kPrefix, count, 1000);
    Cost cost = measure([&] { return zv_install_pkg(&ctx, archive.c_str()); });
    EXPECT_EQ(cost.result, 0);
    EXPECT_EQ(list_dir(vdir).size(), static_cast<std::size_t>((count + 999) / 1000));
    EXPECT_EQ(list_dir(vdir + "/d0").size(), static_cast<std::size_t>(std::min(count, 1000L)));
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
    std::printf("%ld empty files installed (and linked): %.2f s, %.2f CPU s, peak RSS %ld KiB\n",
                count, cost.seconds, cost.cpu_seconds, cost.max_rss_kib);
}

} // namespace
