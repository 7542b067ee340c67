// Unpacking a backup archive below a target directory.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/beneath.h"
#include "support/archive_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;

// The restore takes openat2 when the kernel offers it. To run the same
// cases on the component-by-component resolution of older kernels, the
// test binary answers openat2 with ENOSYS while `g_hide_openat2` is set.
namespace {
bool g_hide_openat2 = false;
}

// Defined in the executable, this takes precedence over the C library's syscall() when the dynamic
// linker resolves the name, so a caller that issues openat2 by number lands here and can be
// refused. Other numbers are passed on unchanged.
extern "C" long syscall(long number, ...) noexcept
{
    va_list ap;
    va_start(ap, number);
    // Linux system calls take at most six arguments, so forwarding six covers every number without
    // knowing which call it is.
    long args[6];
    for (long &arg : args)
        arg = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_openat2
    // Reports failure as the C library does for a call the kernel lacks: -1 with errno set, not a
    // negative error code.
    if (number == SYS_openat2 && g_hide_openat2) {
        errno = ENOSYS;
        return -1;
    }
#endif
    using Real = long (*)(long, ...);
    // RTLD_NEXT skips this definition and finds the C library's; an ordinary lookup of the name
    // would return this function and recurse. The static keeps the lookup to one.
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "syscall"));
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

// Kept outside /zarvane, so that tests listing that whole tree do not see the archive itself.
const std::string kArchive = "/tmp/in.tar.gz";

// Umask 0 for the tests that read modes back exactly.
class Restore : public testing::Test {
protected:
    // umask() returns the mask it replaces, which TearDown puts back because the mask belongs to
    // the whole process. With a mask of 077, for instance, a directory asked for as 0751 would
    // read back as 0700.
    void SetUp() override { old_umask_ = ::umask(0); }
    void TearDown() override { ::umask(old_umask_); }
    mode_t old_umask_ = 0;
};

} // namespace

// A round trip through zv_backup_istore and zv_restore_istore. The live layout `index/1000`,
// `store/1000`, `links/1000` comes back turned round, as `1000/index`, `1000/store`, `1000/links`
// below target and subdirectory.
TEST_F(Restore, RecreatesABackupBelowTheTarget)
{
    const std::string base = "/zarvane/usr";
    mkdirs(base + "/index/1000", 0700);
    write_file(base + "/index/1000/20240101-120000.index", "main/tool 1.0.0\n", 0640);
    write_file(base + "/index/1000/.index_tmp_x", "t", 0600);
    ASSERT_EQ(::symlink("20240101-120000.index", (base + "/index/1000/current").c_str()), 0);
    mkdirs(base + "/store/1000/main/tool/tool-1.0.0/bin", 0751);
    write_file(base + "/store/1000/main/tool/tool-1.0.0/bin/tool", std::string(50000, 'b'), 0755);
    // A package's links: a soname link, and one leading out, which the
    // restore creates and never follows.
    ASSERT_EQ(::symlink("tool", (base + "/store/1000/main/tool/tool-1.0.0/bin/tool.1").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (base + "/store/1000/main/tool/tool-1.0.0/etc").c_str()), 0);
    mkdirs(base + "/links/1000/bin", 0700);
    ASSERT_EQ(::symlink("/zarvane/usr/store/1000/main/tool/tool-1.0.0/bin/tool",
                        (base + "/links/1000/bin/tool").c_str()),
              0);
    ASSERT_EQ(zv_backup_istore(kArchive.c_str(), base.c_str(), "1000"), 0);

    ASSERT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/back", "s"), 0);
    const std::string root = "/zarvane/back/s/1000";
    // The link `current` made above is absent from the expected list: the round trip keeps the
    // regular files of the index, even the temporary one, but not its link.
    EXPECT_EQ(tree(root + "/index"),
              (std::vector<std::string>{".index_tmp_x", "20240101-120000.index"}));
    EXPECT_EQ(read_file(root + "/index/20240101-120000.index"), "main/tool 1.0.0\n");
    EXPECT_EQ(mode_of(root + "/index/20240101-120000.index"), 0640u);
    // tree() prints a link with its destination, so this comparison covers the names in the store
    // and where its links lead.
    EXPECT_EQ(tree(root + "/store"), tree(base + "/store/1000"));
    EXPECT_EQ(link_target(root + "/store/main/tool/tool-1.0.0/bin/tool.1"), "tool");
    EXPECT_EQ(link_target(root + "/store/main/tool/tool-1.0.0/etc"), "/etc");
    EXPECT_EQ(mode_of(root + "/store/main/tool/tool-1.0.0/bin"), 0751u);
    EXPECT_EQ(read_file(root + "/store/main/tool/tool-1.0.0/bin/tool"), std::string(50000, 'b'));
    // Only the directory returns; the link `bin/tool` in it does not, unlike the links inside the
    // store.
    EXPECT_EQ(tree(root + "/links"), (std::vector<std::string>{"bin/"}));
    // The first member's chain made the target itself, with its bits.
    EXPECT_EQ(mode_of("/zarvane/back"), 0700u);
    EXPECT_EQ(mode_of("/zarvane/back/s"), 0700u);
}

TEST_F(Restore, DirectoryChainsTakeTheMemberBitsAndFileParents0700)
{
    // The order of members decides the modes. `n/index` comes first and makes t, s, n and index
    // with 0710. The file below `n/store` has no directory member, so store, r and p get 0700.
    // `n/links/u/v` gives links, u and v 0751 but leaves the existing n at 0710, and the last file
    // leaves index alone.
    write_archive(kArchive, {dir_member("n/index", 0710), file_member("n/store/r/p/f", "data", 0640),
                             dir_member("n/links/u/v", 0751), file_member("n/index/i", "", 0604)});
    ASSERT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), 0);
    struct Expect {
        const char *path;
        mode_t mode;
    };
    for (const Expect &e : std::vector<Expect>{{"/zarvane/t", 0710},
                                               {"/zarvane/t/s", 0710},
                                               {"/zarvane/t/s/n", 0710},
                                               {"/zarvane/t/s/n/index", 0710},
                                               {"/zarvane/t/s/n/index/i", 0604},
                                               {"/zarvane/t/s/n/store", 0700},
                                               {"/zarvane/t/s/n/store/r/p", 0700},
                                               {"/zarvane/t/s/n/store/r/p/f", 0640},
                                               {"/zarvane/t/s/n/links", 0751},
                                               {"/zarvane/t/s/n/links/u/v", 0751}})
        EXPECT_EQ(mode_of(e.path), e.mode) << e.path;
    EXPECT_EQ(read_file("/zarvane/t/s/n/store/r/p/f"), "data");
}

TEST_F(Restore, DotDotMembersAreSkippedLinksStayLinksAndOtherTypesBecomeFiles)
{
    ::umask(022);
    mkdirs("/zarvane/t/s");
    // A member is dropped whole when one of its components is exactly `..`, so `a/../../escape2`
    // does not even leave `a` behind. `ok/..x` merely starts with dots and is kept, and the
    // leading slash of `/abs/f` is dropped.
    write_archive(kArchive, {file_member("../escape", "x"), file_member("a/../../escape2", "x"),
                             dir_member("../escdir"), link_member("a/..", "/"),
                             file_member("ok/..x", "kept"),
                             link_member("ok/link", "/etc/passwd", 0777),
                             Member{"ok/fifo", AE_IFIFO, 0640, "", ""},
                             file_member("/abs/f", "abs")});
    // Skipped members are no error: the result is still 0.
    ASSERT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), 0);
    // The listing starts at /zarvane, two levels above the destination, so `../escape`, which
    // would land in /zarvane/t, would show up as an extra entry.
    EXPECT_EQ(tree("/zarvane"), (std::vector<std::string>{"t/", "t/s/", "t/s/abs/", "t/s/abs/f",
                                                         "t/s/ok/", "t/s/ok/..x", "t/s/ok/fifo",
                                                         "t/s/ok/link -> /etc/passwd"}));
    EXPECT_EQ(read_file("/zarvane/t/s/abs/f"), "abs");
}

TEST_F(Restore, TruncatedArchiveKeepsWhatPrecedesTheDamage)
{
    // Random bytes hardly compress, so `b` fills nearly all of the archive and a cut at half its
    // size falls inside `b`, after `a` and before `c`. The fixed seed makes the cut the same on
    // each run.
    std::mt19937 random(7);
    std::string noise(200000, '\0');
    for (char &c : noise)
        c = static_cast<char>(random());
    write_archive(kArchive, {file_member("a", "first"), file_member("b", noise),
                             file_member("c", "last")});
    struct stat st;
    ASSERT_EQ(::stat(kArchive.c_str(), &st), 0);
    ASSERT_EQ(::truncate(kArchive.c_str(), st.st_size / 2), 0);

    // Damage in the middle still gives 0; the caller learns of it only from what is missing, here
    // the tail of `b` and all of `c`.
    EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), 0);
    EXPECT_EQ(read_file("/zarvane/t/s/a"), "first");
    EXPECT_LT(read_file("/zarvane/t/s/b").size(), noise.size());
    EXPECT_FALSE(exists("/zarvane/t/s/c"));
}

TEST_F(Restore, SecondRestoreRewritesFilesAndKeepsExistingModes)
{
    write_archive(kArchive, {dir_member("n", 0750), file_member("n/f", "original", 0644)});
    ASSERT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), 0);
    // Longer than the archived text on purpose: 18 bytes against 8, so a restore that overwrote
    // without truncating would leave a tail behind.
    write_file("/zarvane/t/s/n/f", "changed and longer", 0600);
    ASSERT_EQ(::chmod("/zarvane/t/s/n", 0711), 0);

    EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), 0);
    EXPECT_EQ(read_file("/zarvane/t/s/n/f"), "original");
    // Modes are applied on creation only: the 0600 and 0711 set in between survive, not the
    // archive's 0644 and 0750.
    EXPECT_EQ(mode_of("/zarvane/t/s/n/f"), 0600u);
    EXPECT_EQ(mode_of("/zarvane/t/s/n"), 0711u);
}

TEST_F(Restore, ArchiveThatCannotBeOpenedGivesOne)
{
    EXPECT_EQ(zv_restore_istore("/zarvane/none.tar.gz", "/zarvane/t", "s"), 1);
    // An empty name is no file; it must not mean standard input.
    EXPECT_EQ(zv_restore_istore("", "/zarvane/t", "s"), 1);
    // The archive is opened before the target is made, so a failed open leaves no empty directory.
    EXPECT_FALSE(exists("/zarvane/t"));
}

TEST_F(Restore, DestinationThatCannotBeWrittenGivesTwo)
{
    // A regular file in the place of a parent: the chain ends there and the
    // file below it cannot be opened; the members after it are not reached.
    mkdirs("/zarvane/t/s");
    write_file("/zarvane/t/s/a", "file");
    write_archive(kArchive, {file_member("before", "1"), file_member("a/b", "2"),
                             file_member("after", "3")});
    // The first file that cannot be written ends the restore, but what was unpacked before it
    // stays.
    EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), 2);
    EXPECT_EQ(read_file("/zarvane/t/s/before"), "1");
    EXPECT_FALSE(exists("/zarvane/t/s/after"));

    // A write that falls short: a full file system.
    mount_tmpfs("/zarvane/small", "size=64k");
    // 300000 bytes cannot fit in 64k. The archive lies in /tmp, so only the unpacking runs out of
    // space.
    write_archive(kArchive, {file_member("big", std::string(300000, 'z'))});
    EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane", "small"), 2);
}

TEST_F(Restore, FifoOrDeviceAtADestinationGivesTwoWithoutBlocking)
{
    // A user can plant a FIFO in a tree that root restores into; opening it
    // for writing would wait for a reader for ever.
    mkdirs("/zarvane/t/s/n");
    ASSERT_EQ(::mkfifo("/zarvane/t/s/n/fifo", 0666), 0);
    // The null device accepts and discards writes, so a restore that merely opened and wrote would
    // report success; the 2 expected below needs the file type to be looked at.
    ASSERT_EQ(::mknod("/zarvane/t/s/n/null", S_IFCHR | 0666, ::makedev(1, 3)), 0);
    for (const char *member : {"n/fifo", "n/null"}) {
        write_archive(kArchive, {file_member(member, "data")});
        // The alarm is set in a child because SIGALRM ends the process by default: an open that
        // blocks costs the child five seconds, not the whole test run.
        int rc = run_in_child([] {
            ::alarm(5);
            return zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s");
        });
        EXPECT_EQ(rc, 2) << member;
    }
}

TEST_F(Restore, TargetGivenThroughALinkIsTheCallersChoice)
{
    mkdirs("/zarvane/real");
    ASSERT_EQ(::symlink("/zarvane/real", "/zarvane/alias"), 0);
    write_archive(kArchive, {file_member("n/f", "through")});
    // Links are followed in the target path the caller passes, in contrast to links met below it,
    // which RestoreOverLinks covers.
    EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/alias", "s"), 0);
    EXPECT_EQ(read_file("/zarvane/real/s/n/f"), "through");
}

// Symbolic links already in the restored tree, pointing outside it: no
// member may create or change anything through them, with either way of
// resolving destinations.
class RestoreOverLinks : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Set before anything else, since the openat2_works checks below must already see the
        // chosen way.
        g_hide_openat2 = GetParam();
        mkdirs("/zarvane/t/s/n/store/main");
        mkdirs("/zarvane/outside/sub");
        write_file("/zarvane/outside/victim", "keep");
        make_link("/zarvane/outside", "/zarvane/t/s/n/links");
        make_link("/zarvane/outside/victim", "/zarvane/t/s/n/store/file");
        // Names a file that does not exist: opening it with creation through the link would make
        // `new` outside.
        make_link("/zarvane/outside/new", "/zarvane/t/s/n/store/dangling");
        make_link("../../../../outside", "/zarvane/t/s/n/store/main/up");
        if (!GetParam() && !zv::openat2_works(AT_FDCWD))
            GTEST_SKIP() << "the kernel has no openat2";
        // Proves that the hiding took effect. Without this check both parameters could silently
        // run the same resolution.
        EXPECT_EQ(zv::openat2_works(AT_FDCWD), !GetParam());
    }
    // The flag is global, so leaving it set would change how later tests resolve paths.
    void TearDown() override { g_hide_openat2 = false; }

    static void make_link(const char *target, const char *path) { ASSERT_EQ(::symlink(target, path), 0); }
};

TEST_P(RestoreOverLinks, NothingIsWrittenOutsideTheTarget)
{
    struct Case {
        Member member;
        int result;
    };
    // A directory that cannot be made because a link or file is in the way is passed over with 0,
    // while a file in the same position fails with 2. Either way nothing may appear outside.
    const std::vector<Case> cases = {
        {dir_member("n/links/made"), 0},
        {dir_member("n/links/sub/made"), 0},
        {file_member("n/links/f", "x"), 2},
        {file_member("n/links/sub/deeper/f", "x"), 2},
        {file_member("n/store/file", "x"), 2},
        {file_member("n/store/dangling", "x"), 2},
        {file_member("n/store/main/up/f", "x"), 2},
        {dir_member("n/store/file/d"), 0},
        {dir_member("n/store/main/up/d"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member.name);
        // One member to an archive: a result of 2 ends the restore, which would hide the members
        // after it.
        write_archive(kArchive, {c.member});
        EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), c.result);
        // The listing catches new entries outside; the content check after it catches a write
        // through the link to `victim`, which would leave the listing the same.
        EXPECT_EQ(tree("/zarvane/outside"), (std::vector<std::string>{"sub/", "victim"}));
        EXPECT_EQ(read_file("/zarvane/outside/victim"), "keep");
        // The link must also not be replaced by a regular file.
        EXPECT_TRUE(is_symlink("/zarvane/t/s/n/store/file"));
    }
}

TEST_P(RestoreOverLinks, PlainMembersStillLandBelowTheTarget)
{
    // `n/store/main` is a real directory with links beside and inside it, so this shows that only
    // paths through a link are refused. The doubled slash in `/abs//h` counts as one.
    write_archive(kArchive, {dir_member("n/store/main/pkg", 0700),
                             file_member("n/store/main/pkg/f", "in"),
                             file_member("n/new/deep/g", "made"), file_member("/abs//h", "abs")});
    EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), 0);
    EXPECT_EQ(read_file("/zarvane/t/s/n/store/main/pkg/f"), "in");
    EXPECT_EQ(read_file("/zarvane/t/s/n/new/deep/g"), "made");
    EXPECT_EQ(read_file("/zarvane/t/s/abs/h"), "abs");
}

// A user who may write in the tree swaps a directory that an earlier
// member made for a link to it, moved outside, between two members: the
// members after the swap must not reach the moved directory, neither
// through the link nor through anything the restore kept of it.
struct SwapBetweenMembers {
    // `from` is the directory to move away and then the link's own path; `to` is its new place
    // outside and the link's target. `done` limits the swap to one, however often the callback
    // runs.
    std::string from, to;
    bool done = false;
};

void swap_after_second_member(const zv_progress *progress, void *user)
{
    auto *swap = static_cast<SwapBetweenMembers *>(user);
    // The count reaches 2 once the directory `d` and the file `d/a` are unpacked, just before the
    // member under test.
    if (swap->done || progress->files != 2)
        return;
    swap->done = true;
    // A rename keeps the directory itself, so a descriptor the restore still held on it would now
    // lead outside. That is why the link alone is not the whole test.
    EXPECT_EQ(::rename(swap->from.c_str(), swap->to.c_str()), 0);
    EXPECT_EQ(::symlink(swap->to.c_str(), swap->from.c_str()), 0);
}

TEST_P(RestoreOverLinks, DirectorySwappedForALinkBetweenMembersStopsTheLaterOnes)
{
    struct Case {
        const char *swapped; // below "n/c<i>"
        Member next;         // below "n/c<i>"
        int result;
        std::vector<std::string> moved; // what the moved directory holds afterwards
    };
    // An empty `swapped` moves the parent `n/c<i>` instead of `d`, so the link sits one level
    // higher. In both forms directories are passed over with 0, files and links give 2, and
    // `moved` lists just what the first two members made.
    const std::vector<Case> cases = {
        {"d", file_member("d/f", "x"), 2, {"a"}},
        {"d", link_member("d/l", "/etc"), 2, {"a"}},
        {"d", dir_member("d/e"), 0, {"a"}},
        {"d", file_member("d/e/f", "x"), 2, {"a"}},
        {"", file_member("d/f", "x"), 2, {"d/", "d/a"}},
        {"", dir_member("d/e"), 0, {"d/", "d/a"}},
        {"", file_member("g", "x"), 2, {"d/", "d/a"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.next.name + " after swapping '" + c.swapped + "'");
        // Each case has its own directory and its own `moved<i>`, since the swap leaves a link
        // behind that would spoil the next case.
        const std::string top = "n/c" + std::to_string(i);
        Member next = c.next;
        next.name = top + "/" + next.name;
        write_archive(kArchive, {dir_member(top + "/d"), file_member(top + "/d/a", "a"), next});
        // Case 0 gives `/zarvane/t/s/n/c0/d`, case 4 `/zarvane/t/s/n/c4`. The slash is added only
        // with a name after it, because a trailing one would make the path mean the link's target
        // and not the link.
        std::string from = "/zarvane/t/s/" + top + (*c.swapped ? "/" : "") + c.swapped;
        SwapBetweenMembers swap{from, "/zarvane/outside/moved" + std::to_string(i)};
        zv_set_progress(swap_after_second_member, &swap);
        EXPECT_EQ(zv_restore_istore(kArchive.c_str(), "/zarvane/t", "s"), c.result);
        // Unregistered at once, as the callback holds a pointer to `swap`, which ends with this
        // pass of the loop.
        zv_set_progress(nullptr, nullptr);
        // Had the callback not fired, the checks would say nothing about a swap.
        EXPECT_TRUE(swap.done);
        EXPECT_EQ(tree(swap.to), c.moved);
        EXPECT_EQ(link_target(from), swap.to);
    }
}

// The parameter is the value of g_hide_openat2, so true selects the resolution by components.
INSTANTIATE_TEST_SUITE_P(Resolution, RestoreOverLinks, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &param) {
                             return param.param ? "Components" : "Openat2";
                         });
