// zv_verify_package through the C API, without a tool process: each kind
// of difference once, as data and as the line zvquery -k prints, and the
// results that read no record.
//
// Root reaches what a real file system would refuse another user, and a
// file does not fail its reads on demand: fstatat, openat and read are
// interposed in this binary (the library is linked into it statically) to
// fail for one chosen name.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/interpose.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "zarvane_check.h"

using namespace zvtest;

namespace {

// The call that fails, for entries of this name, and how.
struct Failing {
    std::string call; // "fstatat", "openat" or "read"; "swap" fails nothing (below)
    std::string name;
    int error = 0;
};
// Stays armed across calls, so each matching call fails until the test clears it; only "swap"
// clears itself. The default state has an empty call, which equals none of the call names asked
// for, so everything goes through.
Failing g_failing;

// With the call "swap": the file renamed over the entry just before
// openat opens it, once, as a user who owns the directory may do between
// root's look at a name and its open.
struct Swap {
    std::string from, to;
};
// Read only while g_failing.call is "swap", so set it before arming g_failing.
Swap g_swap;

using zvtest::real;

// The name is compared whole, exactly as the caller passed it: "data.txt" matches an open relative
// to its directory's descriptor, but "/a/data.txt" does not. The null test must come first,
// because a std::string may not be compared with a null pointer.
bool fails(const char *call, const char *name)
{
    return g_failing.call == call && name && g_failing.name == name;
}

// read is handed only a descriptor, so its name is recovered from the link in /proc: one to
// ".../deep/data.txt" gives "data.txt". Text without a slash, as for a pipe, is returned whole,
// and a failed lookup gives an empty string.
std::string base_name_of_fd(int fd)
{
    char path[4096];
    // readlink writes no terminating NUL, hence the byte held back here and the terminator set
    // below.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n < 0)
        return "";
    path[n] = '\0';
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

extern "C" {

int fstatat(int dirfd, const char *name, struct stat *st, int flags) noexcept
{
    // Looked up on the first call and kept, as the static is initialised once.
    static auto fn = real<int (*)(int, const char *, struct stat *, int)>("fstatat");
    if (fails("fstatat", name)) {
        errno = g_failing.error;
        return -1;
    }
    return fn(dirfd, name, st, flags);
}

int openat(int dirfd, const char *name, int flags, ...)
{
    static auto fn = real<int (*)(int, const char *, int, ...)>("openat");
    // The mode argument exists only when the flags create a file, so it has to be taken from the
    // variable arguments according to flags.
    ZVTEST_OPEN_MODE(mode, flags)
    if (fails("openat", name)) {
        errno = g_failing.error;
        return -1;
    }
    if (fails("swap", name)) {
        // Disarmed before the rename, so that a later open of the same name finds nothing left to
        // swap. The real openat below then resolves the name to the file just moved there.
        g_failing = {};
        (void)std::rename(g_swap.from.c_str(), g_swap.to.c_str());
    }
    return fn(dirfd, name, flags, mode);
}

ssize_t read(int fd, void *buf, size_t count)
{
    static auto fn = real<ssize_t (*)(int, void *, size_t)>("read");
    // The cheap tests come first, so the /proc lookup is made only while a read failure is armed.
    // Descriptors 0 to 2 are left alone to keep standard input and output working.
    if (!g_failing.call.empty() && g_failing.call == "read" && fd > 2 &&
        base_name_of_fd(fd) == g_failing.name) {
        errno = g_failing.error;
        return -1;
    }
    return fn(fd, buf, count);
}

} // extern "C"

namespace {

const std::string kStore = "/zarvane/usr/store/1000";
const std::string kLinks = "/zarvane/usr/links/1000";
// The directory carries 1.2.3 although the manifest says 1.2.3-rc1; the full version is what a
// verification reports.
const std::string kVdir = kStore + "/core/tool/tool-1.2.3";
const std::string kTool = kVdir + "/usr/bin/tool";
const std::string kData = kVdir + "/usr/share/tool/deep/data.txt";
// The hex escape ends at "n", which is no hex digit. A letter from a to f in that place would be
// taken into the escape.
const std::string kOdd = kVdir + "/usr/share/tool/odd\x1bname";

// Returns void because ASSERT_EQ needs it. A failure ends only this function: the caller runs on,
// with the test marked as failed.
void run_shell(const std::string &command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Owner of a verification.
struct Verification {
    zv_verification v{};
    ~Verification() { zv_free_verification(&v); }
};

class CheckVerify : public testing::Test {
protected:
    // Also called directly by EachKindOfDifference to rebuild everything between cases, so it must
    // work more than once in one test. Any armed failure is cleared first, or it could hit the
    // installs. The members are chosen for the cases: data.txt has 5 bytes, tool has mode 0755,
    // and t is a link kept inside the store.
    void SetUp() override
    {
        g_failing = {};
        ctx_ = user_istore();
        write_package("/tmp/tool.tar.gz",
                      {manifest_member("tool", "1.2.3-rc1", "core"),
                       dir_member("tool-1.2.3/files/usr", 0755),
                       dir_member("tool-1.2.3/files/usr/bin", 0755),
                       file_member("tool-1.2.3/files/usr/bin/tool", "#!/bin/sh\necho tool\n", 0755),
                       link_member("tool-1.2.3/files/usr/bin/t", "tool"),
                       file_member("tool-1.2.3/files/usr/share/tool/deep/data.txt", "data\n"),
                       file_member("tool-1.2.3/files/usr/share/tool/odd\x1bname", "odd"),
                       file_member("tool-1.2.3/files/usr/share/tool/.hidden", "secret", 0600)});
        write_package("/tmp/base.tar.gz", {manifest_member("base", "1.0.0", "core"),
                                           file_member("base-1.0.0/files/usr/bin/base", "b")});
        ASSERT_EQ(zv_install_pkg(&ctx_, "/tmp/tool.tar.gz"), 0);
        ASSERT_EQ(zv_install_pkg(&ctx_, "/tmp/base.tar.gz"), 0);
    }
    // An ASSERT that fails while a failure is armed leaves the test before its own reset, so the
    // reset is repeated here.
    void TearDown() override { g_failing = {}; }

    int verify(Verification &out, const char *repo = "core", const char *name = "tool")
    {
        return zv_verify_package(&ctx_, repo, name, &out.v);
    }

    zv_context ctx_{};
};

} // namespace

TEST_F(CheckVerify, AnIntactPackageHasNoDifferenceAndItsVersion)
{
    Verification found;
    ASSERT_EQ(verify(found), ZV_VERIFY_INTACT);
    EXPECT_STREQ(found.v.version, "1.2.3-rc1");
    EXPECT_EQ(found.v.count, 0u);
    EXPECT_EQ(found.v.items, nullptr);
    EXPECT_EQ(found.v.message, nullptr);
    // A path another package now publishes is no difference.
    ASSERT_EQ(::unlink((kLinks + "/bin/tool").c_str()), 0);
    // The new target is a file of the other installed package in the same store. The case "link
    // retargeted out of the store" below is the counterpart that does count as a difference.
    ASSERT_EQ(::symlink((kStore + "/core/base/base-1.0.0/usr/bin/base").c_str(),
                        (kLinks + "/bin/tool").c_str()),
              0);
    Verification again;
    EXPECT_EQ(verify(again), ZV_VERIFY_INTACT);
}

// One damage at a time; each kind of difference once, with what it holds.
TEST_F(CheckVerify, EachKindOfDifference)
{
    // path and found hold raw bytes, while line holds the printed form with control bytes escaped:
    // a newline in found appears as \x0a in line.
    struct Case {
        const char *what;
        std::function<void()> damage;
        zv_difference_kind kind;
        std::string path;
        const char *wanted; // nullptr: none
        const char *found;
        int error;
        const char *aspect;
        std::string line; // zvquery -k's line
    };
    const std::string data_line = kData + ": ";
    // Each entry must yield exactly one difference, even where the damage reaches further. With
    // the version directory replaced by a plain file, all the package's files are gone, yet only
    // the directory is reported.
    const std::vector<Case> cases = {
        {"version directory gone",
         [] { run_shell("rm -r '" + kVdir + "' && touch '" + kVdir + "'"); },
         ZV_DIFF_NO_VERSION_DIR, kVdir, nullptr, nullptr, 0, "missing",
         kVdir + ": version directory missing"},
        {"removed, a name with an escape byte", [] { ASSERT_EQ(::unlink(kOdd.c_str()), 0); },
         ZV_DIFF_MISSING, kOdd, nullptr, nullptr, 0, "missing",
         kVdir + "/usr/share/tool/odd\\x1bname: missing"},
        {"cannot be examined", [] { g_failing = {"fstatat", "data.txt", EACCES}; },
         ZV_DIFF_UNREADABLE, kData, nullptr, nullptr, EACCES, "missing",
         data_line + std::strerror(EACCES)},
        {"a directory on the path is a link",
         [] {
             // data.txt goes with its directory, but the expected kind is the changed path, not a
             // missing file. The link leads to a directory that exists, so only refusing to follow
             // it gives this result.
             run_shell("rm -r '" + kVdir + "/usr/share/tool/deep'");
             ASSERT_EQ(::symlink("/etc", (kVdir + "/usr/share/tool/deep").c_str()), 0);
         },
         ZV_DIFF_PATH_CHANGED, kData, nullptr, nullptr, 0, "type",
         data_line + "type changed (a directory on its path is gone, or is now a symbolic link "
                     "or a file)"},
        {"replaced by a FIFO",
         [] {
             ASSERT_EQ(::unlink(kData.c_str()), 0);
             // A plain read-only open of a FIFO waits for a writer, and there is none here, so the
             // type has to be found without such an open.
             ASSERT_EQ(::mkfifo(kData.c_str(), 0644), 0);
         },
         ZV_DIFF_TYPE, kData, "file", "FIFO", 0, "type",
         data_line + "type changed (recorded file, found FIFO)"},
        {"no longer a regular file when opened", [] { g_failing = {"openat", "data.txt", ENXIO}; },
         ZV_DIFF_NOT_REGULAR, kData, nullptr, nullptr, 0, "type",
         data_line + "type changed (no longer a regular file)"},
        {"link retargeted in the store",
         [] {
             ASSERT_EQ(::unlink((kVdir + "/usr/bin/t").c_str()), 0);
             ASSERT_EQ(::symlink("oth\ner", (kVdir + "/usr/bin/t").c_str()), 0);
         },
         ZV_DIFF_TARGET, kVdir + "/usr/bin/t", "tool", "oth\ner", 0, "target",
         kVdir + "/usr/bin/t: target changed (recorded \"tool\", found \"oth\\x0aer\")"},
        {"chmod", [] { ASSERT_EQ(::chmod(kTool.c_str(), 0700), 0); }, ZV_DIFF_MODE, kTool,
         "0755", "0700", 0, "mode", kTool + ": mode changed (recorded 0755, found 0700)"},
        {"truncated", [] { ASSERT_EQ(::truncate(kData.c_str(), 2), 0); }, ZV_DIFF_SIZE, kData,
         "5", "2", 0, "size", data_line + "size changed (recorded 5, found 2)"},
        {"same size, other content", [] { write_file(kData, "DATA\n"); }, ZV_DIFF_CONTENT, kData,
         nullptr, nullptr, 0, "content", data_line + "content changed"},
        // As a user sees a file root made 0600: only that it cannot be read.
        {"made unreadable for the caller",
         [] {
             ASSERT_EQ(::chmod(kData.c_str(), 0600), 0);
             // One byte against the recorded 5 is a real size difference. The single expected
             // result shows that it is not reported once the open is refused.
             ASSERT_EQ(::truncate(kData.c_str(), 1), 0);
             g_failing = {"openat", "data.txt", EACCES};
         },
         ZV_DIFF_UNREADABLE_CONTENT, kData, nullptr, nullptr, EACCES, "content",
         data_line + "cannot be read: " + std::strerror(EACCES)},
        {"content cannot be read", [] { g_failing = {"read", "data.txt", EIO}; },
         ZV_DIFF_UNREADABLE_CONTENT, kData, nullptr, nullptr, EIO, "content",
         data_line + "cannot be read: " + std::strerror(EIO)},
        {"link removed", [] { ASSERT_EQ(::unlink((kLinks + "/bin/tool").c_str()), 0); },
         ZV_DIFF_LINK_MISSING, kLinks + "/bin/tool", nullptr, nullptr, 0, "link",
         kLinks + "/bin/tool: link missing"},
        {"link replaced by a file",
         [] {
             ASSERT_EQ(::unlink((kLinks + "/bin/tool").c_str()), 0);
             write_file(kLinks + "/bin/tool", "planted");
         },
         ZV_DIFF_NOT_A_LINK, kLinks + "/bin/tool", nullptr, nullptr, 0, "link",
         kLinks + "/bin/tool: not a link (replaced in the links tree)"},
        // Below the store in its text only: ".." climbs out of it.
        {"link retargeted out of the store through ..",
         [] {
             ASSERT_EQ(::unlink((kLinks + "/bin/tool").c_str()), 0);
             // The text starts with the store's path, so comparing prefixes would accept it, but
             // it resolves to /zarvane/usr/store/1001/core/tool plus a tab.
             ASSERT_EQ(::symlink((kStore + "/../1001/core/tool\t").c_str(),
                                 (kLinks + "/bin/tool").c_str()),
                       0);
         },
         ZV_DIFF_LINK_ELSEWHERE, kLinks + "/bin/tool", nullptr,
         "/zarvane/usr/store/1000/../1001/core/tool\t", 0, "link",
         kLinks + "/bin/tool: link points elsewhere (\"" + kStore + "/../1001/core/tool\\x09\")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        Verification found;
        ASSERT_EQ(verify(found), ZV_VERIFY_DIFFERS);
        // Disarmed as soon as the call under test returns, so that the checks and the rebuild
        // below run on real system calls.
        g_failing = {};
        EXPECT_STREQ(found.v.version, "1.2.3-rc1");
        // Truncating data.txt from 5 bytes to 2 changes its content as well, but only the size may
        // be reported.
        ASSERT_EQ(found.v.count, 1u);
        const zv_difference &d = found.v.items[0];
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.path, c.path);
        // EXPECT_STREQ takes two null pointers as equal and a null and an empty string as
        // different, so "none" is checked exactly.
        EXPECT_STREQ(d.wanted, c.wanted);
        EXPECT_STREQ(d.found, c.found);
        // Zero unless the kind reports a system error: the ENXIO from openat becomes "no longer a
        // regular file" and its number is not passed on.
        EXPECT_EQ(d.error, c.error);
        EXPECT_STREQ(zv_difference_aspect(d.kind), c.aspect);
        EXPECT_EQ(zv_difference_line(&d), c.line);
        // The detail is what follows "PATH: ".
        const std::string detail = zv_difference_detail(&d);
        // The first ": " ends the path, as none of the paths contains one. A later one stays in
        // the detail, as in "cannot be read: " followed by the error text.
        EXPECT_EQ(c.line.substr(c.line.find(": ") + 2), detail);
        // A fresh istore for the next case.
        run_shell("rm -rf /zarvane/* /tmp/*");
        // g_failing, the packages and ctx_ are all made anew, so no case sees the damage of the
        // one before.
        SetUp();
    }
}

// A file swapped for another between the look at its name and its open:
// its mode and size are compared from the file whose content is hashed.
TEST_F(CheckVerify, ModeSizeAndContentAreOfTheOneFileOpened)
{
    const std::string swapped = kVdir + "/usr/share/tool/deep/swapped";
    // Five bytes, like the recorded "data\n", so the size agrees and only mode and content can
    // differ.
    write_file(swapped, "DATA\n", 0600);
    g_swap = {swapped, kData};
    g_failing = {"swap", "data.txt", 0};
    Verification found;
    ASSERT_EQ(verify(found), ZV_VERIFY_DIFFERS);
    // The rename also takes the extra name out of the directory, leaving just the two differences
    // of data.txt itself.
    ASSERT_EQ(found.v.count, 2u);
    EXPECT_EQ(found.v.items[0].kind, ZV_DIFF_MODE);
    // The file first seen under the name still had its recorded mode, so 0600 can only come from
    // the file that was opened.
    EXPECT_STREQ(found.v.items[0].found, "0600");
    EXPECT_EQ(found.v.items[1].kind, ZV_DIFF_CONTENT);
}

TEST_F(CheckVerify, ResultsThatReadNoRecord)
{
    zv_context sys{};
    ASSERT_EQ(zv_init_live_context(&sys, ZV_SCOPE_SYS, 0), 0);
    // The record lies beside the package's directory in the store, not inside it, and its name
    // leaves out the -rc1 too.
    const std::string record = kStore + "/core/tool-1.2.3::record";
    struct Case {
        const char *what;
        std::function<void()> prepare;
        const zv_context *ctx;
        const char *name;
        int result;
        std::string message;
    };
    // Order matters, since nothing is rebuilt between these cases. The first two change nothing;
    // the others overwrite the same record with another package's, then with garbage, and at last
    // remove it, which needs it to be there still.
    const std::vector<Case> cases = {
        {"not merged", [] {}, &ctx_, "nosuch", ZV_VERIFY_NOT_MERGED,
         "core/nosuch is not merged in the istore of uid 1000"},
        {"not merged in the system istore", [] {}, &sys, "tool", ZV_VERIFY_NOT_MERGED,
         "core/tool is not merged in the system istore"},
        {"a record that names another package",
         [&] { write_file(record, read_file(kStore + "/core/base-1.0.0::record")); }, &ctx_,
         "tool", ZV_VERIFY_OTHER_RECORD, "core/tool: its record names another package"},
        {"a malformed record", [&] { write_file(record, "not a record\n"); }, &ctx_, "tool",
         ZV_VERIFY_BAD_RECORD,
         "core/tool: its record cannot be read (not a regular file of the record format)"},
        {"no record", [&] { ASSERT_EQ(::unlink(record.c_str()), 0); }, &ctx_, "tool",
         ZV_VERIFY_NO_RECORD,
         "core/tool has no record of its files (it was merged before records were kept); "
         "remove it and merge it again to make one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        Verification found;
        EXPECT_EQ(zv_verify_package(c.ctx, "core", c.name, &found.v), c.result);
        EXPECT_EQ(found.v.message ? found.v.message : "(none)", c.message);
        // No version is given even when the package is merged and only its record is unusable.
        EXPECT_EQ(found.v.version, nullptr);
        EXPECT_EQ(found.v.count, 0u);
    }
    Verification misuse;
    EXPECT_EQ(zv_verify_package(nullptr, "core", "tool", &misuse.v), ZV_VERIFY_MISUSE);
    EXPECT_EQ(zv_verify_package(&ctx_, nullptr, "tool", &misuse.v), ZV_VERIFY_MISUSE);
    // With no result to fill, the return value alone has to report the misuse.
    EXPECT_EQ(zv_verify_package(&ctx_, "core", "tool", nullptr), ZV_VERIFY_MISUSE);
    EXPECT_EQ(zv_difference_aspect(0), nullptr);
    // Passes simply by returning: freeing null must be accepted.
    zv_free_verification(nullptr);
}
