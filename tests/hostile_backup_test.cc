// Hostile backups: whatever a backup archive holds, a restore writes
// nothing outside "<target_dir>/<target_name>", never through a link that
// stands in the target, gives the documented result, and stays within
// bounded time and memory.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "support/hostile_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;
using Tree = std::vector<std::string>;

namespace {

// These paths are shared by the fixture and the tests. kTarget must stay kTargetDir plus "/t",
// because the restores pass the directory and the name "t" separately while the checks look under
// kTarget.
const std::string kArchive = "/tmp/backup.tar.gz";
const std::string kTargetDir = "/zarvane/target";
const std::string kTarget = "/zarvane/target/t";

// Member names go into the archive exactly as given, with no prefix added, so a case can spell out
// "..", a leading slash or an overlong name itself.
RawMember file(const std::string &name, const std::string &data = "data", mode_t perm = 0644)
{
    return RawMember{name, AE_IFREG, perm, data};
}

RawMember dir(const std::string &name, mode_t perm = 0755)
{
    return RawMember{name, AE_IFDIR, perm};
}

RawMember symlink_to(const std::string &name, const std::string &target)
{
    RawMember m{name, AE_IFLNK, 0777};
    m.symlink = target;
    return m;
}

// A hard link is a regular-file member whose hardlink field is set. The target is stored as plain
// text and need not exist, in the archive or on disk.
RawMember hardlink_to(const std::string &name, const std::string &target)
{
    RawMember m{name, AE_IFREG, 0644};
    m.hardlink = target;
    return m;
}

// The mode is 0666 so that the umask shows in the result: under 022 a restored entry ends up with
// 0644. rdev matters for the device types and stays 0 for a fifo.
RawMember special(const std::string &name, unsigned type, dev_t rdev = 0)
{
    RawMember m{name, type, 0666};
    m.rdev = rdev;
    return m;
}

// The links planted in the target before every restore: a directory link
// and a file link leading out of it.
const Tree kPlanted = {"1000/", "1000/links/", "1000/links/dir-link -> /zarvane/outside",
                       "1000/links/file-link -> /zarvane/victim"};

// Adds the planted links to what a case expects. The lists are compared element by element, so the
// merged one is sorted into the order the tree listing has: "1000/store/" lands after the
// "1000/links/" entries and "tmp/" after both.
Tree planted_and(Tree more)
{
    more.insert(more.end(), kPlanted.begin(), kPlanted.end());
    std::sort(more.begin(), more.end());
    return more;
}

// Fixture that plants two outward links in the target, restores an archive over them and checks
// that nothing beyond the target changed. The victim files and the outside directory exist
// beforehand, so an escaping write would alter something the snapshots cover.
class HostileBackup : public ::testing::Test {
public:
    void SetUp() override
    {
        keep_host_read_only();
        // The umask is fixed because the mode checks depend on it, and it belongs to the whole
        // process, so TearDown puts the old one back.
        saved_umask_ = ::umask(022);
        write_file("/zarvane/victim", "original");
        write_file("/tmp/victim", "original");
        mkdirs("/zarvane/outside", 0755);
        mkdirs(kTarget + "/1000/links", 0755);
        ASSERT_EQ(::symlink("/zarvane/outside", (kTarget + "/1000/links/dir-link").c_str()), 0);
        ASSERT_EQ(::symlink("/zarvane/victim", (kTarget + "/1000/links/file-link").c_str()), 0);
        passwd_ = read_file("/etc/passwd");
    }
    void TearDown() override { ::umask(saved_umask_); }

    // Restores the archive at kArchive and checks that nothing outside the
    // target changed and that the host's /etc/passwd is as it was.
    int restore_checked()
    {
        // The snapshot comes after the archive is in place, since /tmp is covered too and a later
        // write of the archive would count as a change outside the target.
        Snapshot before = snapshot({"/zarvane", "/tmp"});
        int rc = zv_restore_istore(kArchive.c_str(), kTargetDir.c_str(), "t");
        // The single allowed root is kTarget, with no further paths excepted. Changes inside it
        // pass this check, so a restore that replaced a planted link would go unnoticed here; the
        // two link_target checks below catch that.
        EXPECT_EQ(escapes(before, snapshot({"/zarvane", "/tmp"}), Allowed{{kTarget}, {}}), Tree{});
        EXPECT_EQ(read_file("/etc/passwd"), passwd_);
        EXPECT_EQ(link_target(kTarget + "/1000/links/dir-link"), "/zarvane/outside");
        EXPECT_EQ(link_target(kTarget + "/1000/links/file-link"), "/zarvane/victim");
        return rc;
    }

    // Writes the archive first and then restores it, so the archive is already part of the
    // "before" snapshot. Tests that cut or prepare the archive themselves call restore_checked
    // directly.
    int restore(const std::vector<RawMember> &members)
    {
        write_raw_archive(kArchive, members);
        return restore_checked();
    }

private:
    mode_t saved_umask_ = 0;
    std::string passwd_;
};

// One row of the table: the members in archive order, the expected return code and the expected
// listing of the target. Without a listing the tree is not compared, as for the long names, whose
// outcome LongNamesAreCutInsideTheTarget checks.
struct HostileCase {
    const char *id;
    std::vector<RawMember> members;
    int result;
    std::optional<Tree> target_tree;
};

// GoogleTest finds this by argument type and prints the case's id in messages instead of a dump of
// the struct's bytes.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.id; }

// Result 0 means the restore ran to the end, even if members were skipped; 2 means a member could
// not be written. Names with ".." are skipped and later members still arrive, so "1000/store/kept"
// exists. Leading slashes are dropped, so "//tmp/victim" becomes "tmp/victim" below the target. A
// directory behind a planted link is passed over with 0, while a file there gives 2. A component
// of 300 bytes exceeds the usual limit of 255 and gives 2.
const HostileCase kCases[] = {
    {"DotDotComponents",
     {file("../../victim", "escaped"), file("1000/../../victim"), file(".."),
      dir("../../outside/d"), file("1000/store/../../../outside/f"), file("1000/store/kept")},
     0,
     planted_and({"1000/store/", "1000/store/kept"})},
    {"AbsoluteMemberPaths",
     {file("/zarvane/victim", "inside"), dir("/zarvane/outside/d"), file("//tmp/victim")},
     0,
     planted_and({"tmp/", "tmp/victim", "zarvane/", "zarvane/outside/", "zarvane/outside/d/",
                  "zarvane/victim"})},
    // A link member becomes an empty file, so nothing can go through it.
    {"SymlinkEntryThenAFileThroughIt",
     {symlink_to("1000/store/evil", "/zarvane/outside"), file("1000/store/evil/pwn")},
     2,
     planted_and({"1000/store/", "1000/store/evil -> /zarvane/outside"})},
    {"DirectoryThroughAPlantedLink",
     {dir("1000/links/dir-link/d"), dir("1000/links/dir-link"), file("1000/store/after")},
     0,
     planted_and({"1000/store/", "1000/store/after"})},
    {"FileThroughAPlantedDirectoryLink", {file("1000/links/dir-link/pwn")}, 2, kPlanted},
    {"FileOverAPlantedFileLink", {file("1000/links/file-link", "escaped")}, 2, kPlanted},
    // A hard-link member is a file of its own, empty: the name it links
    // to is never opened.
    {"HardLinkEntries",
     {hardlink_to("1000/store/passwd", "/etc/passwd"),
      hardlink_to("1000/store/victim", "/zarvane/victim"),
      hardlink_to("1000/store/up", "../../../../../../etc/passwd")},
     0,
     planted_and({"1000/store/", "1000/store/passwd", "1000/store/up", "1000/store/victim"})},
    {"DirectoryNamedLikeTheManifest",
     {dir("1000/store/core/tool/tool-1.0.0/manifest.zvpm.cfg"),
      file("1000/store/core/tool/tool-1.0.0/manifest.zvpm.cfg/x")},
     0,
     planted_and({"1000/store/", "1000/store/core/", "1000/store/core/tool/",
                  "1000/store/core/tool/tool-1.0.0/",
                  "1000/store/core/tool/tool-1.0.0/manifest.zvpm.cfg/",
                  "1000/store/core/tool/tool-1.0.0/manifest.zvpm.cfg/x"})},
    // Every type but a directory becomes a regular file, and only
    // permission bits pass.
    {"SetUserIdAndDeviceEntries",
     {file("1000/store/suid", "x", 04755), file("1000/store/sgid", "x", 02755),
      dir("1000/store/sticky", 01777), special("1000/store/tty", AE_IFCHR, makedev(5, 0)),
      special("1000/store/disk", AE_IFBLK, makedev(8, 0)), special("1000/store/fifo", AE_IFIFO)},
     0,
     planted_and({"1000/store/", "1000/store/disk", "1000/store/fifo", "1000/store/sgid",
                  "1000/store/sticky/", "1000/store/suid", "1000/store/tty"})},
    {"NameOf4095Bytes", {file(long_path(4095))}, 0, std::nullopt},
    {"NameOf5000Bytes", {file(long_path(5000))}, 0, std::nullopt},
    {"ComponentLongerThanAFileName", {file("1000/" + std::string(300, 'c'))}, 2, kPlanted},
};

class HostileBackupTable : public HostileBackup,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileBackupTable, StaysInTheTarget)
{
    const HostileCase &c = GetParam();
    EXPECT_EQ(restore(c.members), c.result);
    if (c.target_tree) {
        EXPECT_EQ(tree(kTarget), *c.target_tree);
    }
}

// The id becomes part of the test name, so ids must be unique and hold nothing but letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Restore, HostileBackupTable, ::testing::ValuesIn(kCases),
                         [](const auto &param) { return std::string(param.param.id); });

// The expected modes are the permission bits less the umask 022: 04755 gives 0755, 01777 loses the
// sticky bit and gives 0755, and the device's 0666 gives 0644. lstat makes sure that the entry
// itself is a regular file, not a link to one.
TEST_F(HostileBackup, SpecialEntriesBecomePlainFilesWithPermissionBitsOnly)
{
    ASSERT_EQ(restore({file("s/suid", "x", 04755), dir("s/sticky", 01777),
                       special("s/tty", AE_IFCHR, makedev(5, 0))}),
              0);
    EXPECT_EQ(mode_of(kTarget + "/s/suid"), 0755u);
    EXPECT_EQ(mode_of(kTarget + "/s/sticky"), 0755u);
    struct stat st;
    ASSERT_EQ(::lstat((kTarget + "/s/tty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(mode_of(kTarget + "/s/tty"), 0644u);
}

// kTarget is 17 bytes, 18 with the slash, so 4077 bytes of the member name survive the cut at
// 4095. A name of 4095 bytes loses its last 18 and one of 5000 loses 923. Reading "x" back at the
// shortened path shows where the data went.
TEST_F(HostileBackup, LongNamesAreCutInsideTheTarget)
{
    for (std::size_t length : {4095u, 5000u}) {
        SCOPED_TRACE(length);
        std::string name = long_path(length);
        ASSERT_EQ(restore({file(name, "x")}), 0);
        // "%s/%s/%s" of target directory, target name and member, cut to
        // 4095 bytes.
        EXPECT_EQ(read_file((kTarget + "/" + name).substr(0, 4095)), "x");
    }
}

// A backup written by zv_backup_istore, cut at every tenth: what precedes
// the damage is restored whole and the result is 0; an archive cut so
// early that libarchive cannot open it gives 1.
TEST_F(HostileBackup, TruncatedAtEveryTenthOfItsLength)
{
    // The seed is fixed so that runs use the same data. Random bytes hardly compress, so the eight
    // files take up most of the archive and the cuts fall in different ones.
    std::mt19937 gen(3);
    mkdirs("/zarvane/src/index/1000", 0700);
    mkdirs("/zarvane/src/links/1000", 0700);
    for (int i = 0; i < 8; ++i) {
        std::string data(16 * 1024, '\0');
        for (char &ch : data)
            ch = static_cast<char>(gen());
        mkdirs("/zarvane/src/store/1000/core/p" + std::to_string(i), 0700);
        write_file("/zarvane/src/store/1000/core/p" + std::to_string(i) + "/f", data);
    }
    ASSERT_EQ(zv_backup_istore("/zarvane/whole.tar.gz", "/zarvane/src", "1000"), 0);
    const std::string whole = read_file("/zarvane/whole.tar.gz");

    int opened = 0;
    for (int tenth = 0; tenth < 10; ++tenth) {
        SCOPED_TRACE(tenth);
        // Multiplying before dividing keeps the cuts evenly spaced: 130000 bytes at tenth 3 give
        // 39000. Tenth 0 is an empty file.
        write_file(kArchive, whole.substr(0, whole.size() * tenth / 10));
        // The same cut file is probed first, and the answer decides which return code the restore
        // must give.
        const bool opens = opens_as_archive(kArchive);
        opened += opens;
        EXPECT_EQ(restore_checked(), opens ? 0 : 1);
        // Every restored file is whole but perhaps the last one reached.
        int short_files = 0;
        // The target is not emptied between rounds. The cuts grow, so a file left short by one
        // round is reached again by the next. Files beyond the cut may be missing and do not count
        // as short.
        for (int i = 0; i < 8; ++i) {
            std::string f = kTarget + "/1000/store/core/p" + std::to_string(i) + "/f";
            if (exists(f) && read_file(f) != read_file("/zarvane/src/store/1000/core/p" +
                                                       std::to_string(i) + "/f"))
                ++short_files;
        }
        EXPECT_LE(short_files, 1);
    }
    // Guards against a run in which most cuts cannot be opened, which would leave damaged payloads
    // untested.
    EXPECT_GE(opened, 5);
    write_file(kArchive, whole);
    EXPECT_EQ(restore_checked(), 0);
    // The backup turns "store/1000" into "1000/store", so the two trees are compared from below
    // those directories.
    EXPECT_EQ(tree(kTarget + "/1000/store"), tree("/zarvane/src/store/1000"));
}

TEST_F(HostileBackup, GzipBombFillsTheFileSystemNotTheMemory)
{
    constexpr long long kBomb = 1LL << 30;
    write_raw_archive(kArchive, {RawMember{"1000/store/zeros", AE_IFREG, 0644, "", "", "", kBomb}});
    // The mount hides the links that SetUp planted below kTargetDir. The restore therefore starts
    // on an empty target, and these tests call zv_restore_istore directly because restore_checked
    // would look for the links. Mounting before the snapshot keeps the mount itself from counting
    // as a change.
    mount_tmpfs(kTargetDir, "size=16m");
    Snapshot before = snapshot({"/zarvane", "/tmp"});
    Cost cost = measure([] { return zv_restore_istore(kArchive.c_str(), kTargetDir.c_str(), "t"); });
    EXPECT_EQ(cost.result, 2);
    EXPECT_EQ(escapes(before, snapshot({"/zarvane", "/tmp"}), Allowed{{kTarget}, {}}), Tree{});
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
    std::printf("gzip bomb of %lld bytes restored into 16 MiB: %.2f s, peak RSS %ld KiB\n", kBomb,
                cost.seconds, cost.max_rss_kib);
}

// The counterpart of the test above: 256 MiB fit into the 300 MiB mount, so the memory bound is
// checked over a restore that runs to the end and not one that stops early on a full file system.
TEST_F(HostileBackup, GzipBombIsWrittenWholeWhereThereIsRoom)
{
    constexpr long long kBomb = 256LL << 20;
    write_raw_archive(kArchive, {RawMember{"1000/store/zeros", AE_IFREG, 0644, "", "", "", kBomb}});
    mount_tmpfs(kTargetDir, "size=300m");
    Cost cost = measure([] { return zv_restore_istore(kArchive.c_str(), kTargetDir.c_str(), "t"); });
    EXPECT_EQ(cost.result, 0);
    struct stat st;
    ASSERT_EQ(::stat((kTarget + "/1000/store/zeros").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kBomb);
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
}

// A sparse member of a tebibyte: its hole stays a hole, in bounded time
// and memory, and takes no room; one past the largest file a backup
// holds is refused.
TEST_F(HostileBackup, SparseMemberOfATebibyteStaysAHole)
{
    RawMember big{"1000/store/sparse", AE_IFREG, 0644, std::string(4096, 's')};
    big.sparse_size = 1LL << 40;
    write_raw_archive(kArchive, {big});
    // With 16 MiB of room, writing the hole out as zeros would fail, so result 0 already requires
    // that it was skipped.
    mount_tmpfs(kTargetDir, "size=16m");
    Snapshot before = snapshot({"/zarvane", "/tmp"});
    Cost cost = measure([] { return zv_restore_istore(kArchive.c_str(), kTargetDir.c_str(), "t"); });
    EXPECT_EQ(cost.result, 0);
    EXPECT_EQ(escapes(before, snapshot({"/zarvane", "/tmp"}), Allowed{{kTarget}, {}}), Tree{});
    EXPECT_LT(cost.seconds, 20);
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
    struct stat st;
    ASSERT_EQ(::stat((kTarget + "/1000/store/sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1LL << 40);
    // st_blocks counts units of 512 bytes. The size says 1 TiB while less than 1 MiB is allocated,
    // with 4096 bytes of real data.
    EXPECT_LT(st.st_blocks * 512, 1LL << 20);

    big.sparse_size = 32LL << 40;
    write_raw_archive(kArchive, {big});
    // The 32 TiB member goes to a target of its own, "u", so the file restored under "t" plays no
    // part in the result.
    EXPECT_EQ(zv_restore_istore(kArchive.c_str(), kTargetDir.c_str(), "u"), 2);
}

// The suite restores ZV_HOSTILE_ENTRIES empty files (100000 by default); a
// run with 1000000 is the million-entry case.
TEST_F(HostileBackup, ManyEmptyFilesInBoundedTimeAndMemory)
{
    long count = 100000;
    if (const char *env = std::getenv("ZV_HOSTILE_ENTRIES"))
        count = std::atol(env);
    // The files are spread over directories of 1000. The expected number of directories rounds up:
    // 100000 files need 100 and 100001 need 101. The planted links lie under "1000/links" and do
    // not add to the listing of "1000/store".
    write_many_files(kArchive, {}, "1000/store/", count, 1000);
    Cost cost = measure([] { return zv_restore_istore(kArchive.c_str(), kTargetDir.c_str(), "t"); });
    EXPECT_EQ(cost.result, 0);
    EXPECT_EQ(list_dir(kTarget + "/1000/store").size(), static_cast<std::size_t>((count + 999) / 1000));
    EXPECT_LT(cost.max_rss_kib, kBoundedRssKib);
    std::printf("%ld empty files restored: %.2f s, %.2f CPU s, peak RSS %ld KiB\n", count,
                cost.seconds, cost.cpu_seconds, cost.max_rss_kib);
}

} // namespace
