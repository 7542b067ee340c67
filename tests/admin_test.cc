// Creating, removing and testing for istores.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/index_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

// Failure injection for the calls that hand files and links to the uid:
// the Nth call (counted from 1) of the named kind fails with EIO.
struct Injection {
    // Zero switches the count off: the hook tests this field before it adds to fchown_seen. With
    // 2, the first call goes through, the second fails, and the third goes through again because
    // the two numbers must be equal.
    int fchown_call = 0;
    // Not counted, unlike fchown: while this is set, each fchownat call fails.
    bool fail_fchownat = false;
    bool fail_symlinkat = false;
    // Running count kept by the hook. Only assigning a whole new Injection puts it back to zero,
    // so a case must be armed that way and not by setting fchown_call alone.
    int fchown_seen = 0;
};
// The hooks have fixed C signatures and no parameter for settings, so tests reach them through
// this global.
Injection g_inject;

template <class Fn>
Fn real(const char *name)
{
    // RTLD_NEXT searches the objects after this one, so the result is the C library's function.
    // Calling the function by its plain name inside a hook would enter the hook again without end.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// A definition with C linkage in the test program takes the place of the C library's symbol, so
// the calls made by the library under test arrive here and are either failed or passed on.
extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    // The order of the two operands matters: with no count armed the increment is never evaluated.
    if (g_inject.fchown_call && ++g_inject.fchown_seen == g_inject.fchown_call) {
        errno = EIO;
        return -1;
    }
    // A function-local static, so the lookup is done once, on the first call that is passed on.
    static auto fn = real<int (*)(int, uid_t, gid_t)>("fchown");
    return fn(fd, owner, group);
}

extern "C" int fchownat(int dir, const char *path, uid_t owner, gid_t group, int flags) noexcept
{
    // Tested before the real call, so an injected failure leaves the ownership untouched, as a
    // real one would.
    if (g_inject.fail_fchownat) {
        errno = EIO;
        return -1;
    }
    static auto fn = real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    return fn(dir, path, owner, group, flags);
}

extern "C" int symlinkat(const char *target, int dir, const char *path) noexcept
{
    // The link is not created when the failure is injected; the caller sees errno and an unchanged
    // directory.
    if (g_inject.fail_symlinkat) {
        errno = EIO;
        return -1;
    }
    static auto fn = real<int (*)(const char *, int, const char *)>("symlinkat");
    return fn(target, dir, path);
}

namespace {

const std::string ESC = "\x1b";

// Builds one expected message byte for byte: colour, bold, mark, two resets, a space, the text and
// a newline. info("x") is ESC[34m, ESC[1m, [i], ESC[0m, ESC[m, then " x" and the newline. Tests
// compare whole outputs with this, so a change to a single escape shows up in them.
std::string tagged(const char *colour, const char *mark, const std::string &text)
{
    return ESC + "[" + colour + "m" + ESC + "[1m" + mark + ESC + "[0m" + ESC + "[m " + text + "\n";
}
std::string info(const std::string &text) { return tagged("34", "[i]", text); }
std::string error(const std::string &text) { return tagged("31", "[x]", text); }
std::string success(const std::string &text) { return tagged("32", "[*]", text); }

struct Outcome {
    int rc;
    std::string out;
};

Outcome run(const std::function<int()> &fn)
{
    // A value no test here expects, so a callback that never delivers its result cannot pass for a
    // real return code.
    int rc = -99;
    // rc is filled through the reference capture while the output is being collected, so both
    // parts of the Outcome come from the same single call.
    std::string out = capture([&] { rc = fn(); }).out;
    return {rc, out};
}

// Parent of the index, store and links directories. The istore of uid 1000 is the three
// directories named 1000 below them.
const std::string kUsr = "/zarvane/usr";

class Admin : public ::testing::Test {
protected:
    // Modes are compared exactly, so the umask is fixed as well: with 022 a directory requested as
    // 0755 really gets 0755, whatever the calling shell had set.
    void SetUp() override
    {
        // The success mark depends on the character set: keep it ASCII.
        ::setenv("LC_ALL", "C", 1);
        ::umask(022);
        // zv_init_user does not create these parents and fails without them. Mode 0755 also keeps
        // uid 1000 from writing into them, which the permission test depends on.
        for (const char *dir : {"index", "store", "links"})
            mkdirs(kUsr + "/" + dir, 0755);
        g_inject = Injection{};
    }
    // Runs even when an ASSERT ended the test early, so an armed failure cannot leak into the next
    // test.
    void TearDown() override { g_inject = Injection{}; }
};

// ---------------------------------------------------------------- init user

TEST_F(Admin, InitUserCreatesTheIstoreSilently)
{
    Outcome r;
    std::string name = in_one_minute([&] {
        // The body starts from nothing so that it can be repeated: a second zv_init_user over an
        // existing istore would return 1 instead of 0.
        std::filesystem::remove_all(kUsr);
        for (const char *dir : {"index", "store", "links"})
            mkdirs(kUsr + "/" + dir, 0755);
        r = run([] { return zv_init_user(1000, false); });
    });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    for (const char *dir : {"index", "store", "links"}) {
        std::string path = kUsr + "/" + dir + "/1000";
        EXPECT_TRUE(is_dir(path)) << path;
        EXPECT_EQ(mode_of(path), 0700u) << path;
        EXPECT_EQ(owner_of(path), 1000u) << path;
    }
    const std::string index = kUsr + "/index/1000";
    // The full listing is compared, so a temporary file left beside the index would fail the test
    // too.
    EXPECT_EQ(list_dir(index), (std::vector<std::string>{"current", name}));
    // The first index holds only its header and an empty line, with no package entries.
    EXPECT_EQ(read_file(index + "/" + name), "uid = 1000\nlisted = 0\n\n");
    EXPECT_EQ(mode_of(index + "/" + name), 0600u); // like every index file of a user
    EXPECT_EQ(owner_of(index + "/" + name), 1000u);
    // The target is a bare file name, resolved relative to the index directory itself.
    EXPECT_EQ(link_target(index + "/current"), name);
    EXPECT_EQ(owner_of(index + "/current"), 1000u);
    EXPECT_TRUE(list_dir(kUsr + "/store/1000").empty());
    EXPECT_TRUE(list_dir(kUsr + "/links/1000").empty());
}

TEST_F(Admin, InitUserVerboseMessages)
{
    Outcome r = run([] { return zv_init_user(1000, true); });
    EXPECT_EQ(r.rc, 0);
    // The messages are joined into one string, so their order and the absence of further lines are
    // checked together. The paths message is a single message over three lines, with a mark on the
    // first only.
    EXPECT_EQ(r.out, info("Checking if UID is within acceptable bounds...") +
                         info("Constructing paths for index and store...") +
                         info("Paths constructed:\n/zarvane/usr/index/1000\n/zarvane/usr/store/1000") +
                         info("Attempting to create index directory at /zarvane/usr/index/1000") +
                         info("Attempting to create store directory at /zarvane/usr/store/1000") +
                         info("Attempting to create links directory at /zarvane/usr/links/1000") +
                         info("Changing ownership of index and store to UID 1000"));
}

TEST_F(Admin, InitUserRefusesUidsBelow1000)
{
    // 999 is the highest uid refused. The code 2 sets this refusal apart from the 1 returned when
    // a directory cannot be created.
    Outcome quiet = run([] { return zv_init_user(999, false); });
    EXPECT_EQ(quiet.rc, 2);
    EXPECT_EQ(quiet.out, "");
    Outcome verbose = run([] { return zv_init_user(0, true); });
    EXPECT_EQ(verbose.rc, 2);
    // Output ends after the check: the message about constructing paths never appears.
    EXPECT_EQ(verbose.out,
              info("Checking if UID is within acceptable bounds...") +
                  error("Attempted to create index and store for UID < 1000. Quitting..."));
    for (const char *dir : {"index", "store", "links"})
        EXPECT_TRUE(list_dir(kUsr + "/" + dir).empty());
}

TEST_F(Admin, InitUserDirectoryCreationErrors)
{
    struct Case {
        const char *what;
        // Puts the freshly made parents into the state that should make zv_init_user fail.
        std::function<void()> setup;
        int rc;
        std::string out;
        // Directories made before the failing step are not rolled back. Creation runs index,
        // store, links, so a missing store parent leaves index/1000 behind. The names stand in the
        // order of the checking loop below, which differs from the creation order. With
        // nr_inodes=1 the tmpfs root uses up the only inode, so the first mkdir inside it fails.
        std::vector<std::string> left; // user directories present afterwards
    } cases[] = {
        {"second call", [] { zv_init_user(1000, false); }, 1,
         error("Cannot create index: directory already exists"),
         {"index/1000", "links/1000", "store/1000"}},
        {"no index parent", [] { std::filesystem::remove_all(kUsr + "/index"); }, 1,
         error("Cannot create index: parent directory does not exist"), {}},
        {"index parent read-only", [] { make_read_only(kUsr + "/index"); }, 1,
         error("Cannot create index: read only filesystem"), {}},
        {"index parent out of inodes", [] { mount_tmpfs(kUsr + "/index", "nr_inodes=1"); }, 1,
         error("Cannot create index: no space left on device"), {}},
        {"no store parent", [] { std::filesystem::remove_all(kUsr + "/store"); }, 1,
         error("Cannot create store: parent directory does not exist"), {"index/1000"}},
        {"store parent read-only", [] { make_read_only(kUsr + "/store"); }, 1,
         error("Cannot create store: read only filesystem"), {"index/1000"}},
        {"links already there", [] { mkdirs(kUsr + "/links/1000", 0755); }, 1,
         error("Cannot create store: directory already exists"),
         {"index/1000", "links/1000", "store/1000"}},
        {"links parent out of inodes", [] { mount_tmpfs(kUsr + "/links", "nr_inodes=1"); }, 1,
         error("Cannot create store: no space left on device"), {"index/1000", "store/1000"}},
        {"store parent is a file",
         [] {
             // With a regular file as parent, mkdir fails with ENOTDIR. That error has no message
             // of its own, hence -1 and a plain line without colour or mark.
             std::filesystem::remove_all(kUsr + "/store");
             write_file(kUsr + "/store", "");
         },
         -1, "libzarvane: mkdir error in function zv_init_user\n", {"index/1000"}},
    };
    for (const Case &c : cases) {
        // Mounts from the previous case have to go first, because a mount point cannot be removed.
        // Where nothing is mounted umount2 just fails, and its result is ignored.
        for (const char *dir : {"index", "store", "links"})
            ::umount2((kUsr + "/" + dir).c_str(), MNT_DETACH);
        std::filesystem::remove_all(kUsr);
        for (const char *dir : {"index", "store", "links"})
            mkdirs(kUsr + "/" + dir, 0755);
        // One setup calls zv_init_user itself; capturing it separately keeps its output apart from
        // that of the call being tested.
        capture(c.setup);
        // Taken after the setup, so for the second call it shows the complete first istore.
        std::vector<std::string> before = tree(kUsr);
        Outcome r = run([] { return zv_init_user(1000, false); });
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        std::vector<std::string> left;
        for (const char *dir : {"index/1000", "links/1000", "store/1000"})
            if (is_dir(kUsr + "/" + dir))
                left.push_back(dir);
        EXPECT_EQ(left, c.left) << c.what;
        // Only this case asks for an unchanged tree; others may add directories before they fail,
        // such as index/1000 when the store parent is missing.
        if (std::string(c.what) == "second call") {
            EXPECT_EQ(tree(kUsr), before) << "the first istore is left as it was";
        }
    }
}

TEST_F(Admin, InitUserPermissionDeniedForANonRootCaller)
{
    // Only the inner call runs as uid 1000. That uid is within bounds, so the failure comes from
    // creating the directory and not from the uid check.
    Outcome r = run([] { return run_as(1000, 1000, [] { return zv_init_user(1000, false); }); });
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, error("Cannot create index: permission denied"));
    EXPECT_TRUE(list_dir(kUsr + "/index").empty());
}

TEST_F(Admin, InitUserOwnershipFailures)
{
    struct Case {
        const char *what;
        // Each case carries a complete Injection with fchown_seen at zero, so its count starts
        // afresh when it is assigned.
        Injection inject;
        std::string out;
        // Listed as index, store, links, while ownership is handed over as store, index, links.
        // With fchown_call = 2 the store's call succeeds (1000), the index's fails (stays 0) and
        // the links directory is never reached (0), giving {0, 1000, 0}. The fourth fchown is the
        // one on the index file, when all three directories already belong to the user.
        std::vector<uid_t> owners; // of index, store, links
    } cases[] = {
        {"store directory", {.fchown_call = 1}, "", {0, 0, 0}},
        {"index directory", {.fchown_call = 2}, "", {0, 1000, 0}},
        {"links directory", {.fchown_call = 3}, "", {1000, 1000, 0}},
        {"index file", {.fchown_call = 4}, error("Cannot create initial index file"), {1000, 1000, 1000}},
        {"current link made", {.fail_symlinkat = true}, error("Cannot create initial index file"),
         {1000, 1000, 1000}},
        {"current link handed over", {.fail_fchownat = true}, error("Cannot create initial index file"),
         {1000, 1000, 1000}},
    };
    for (const Case &c : cases) {
        // Without this the second case would stop at "directory already exists" before any
        // ownership call.
        for (const char *dir : {"index", "store", "links"})
            std::filesystem::remove_all(kUsr + "/" + dir + "/1000");
        g_inject = c.inject;
        Outcome r = run([] { return zv_init_user(1000, false); });
        // Disarmed right after the call, so the checks and the next round's cleanup run with the
        // real functions.
        g_inject = Injection{};
        EXPECT_EQ(r.rc, 1) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        std::vector<uid_t> owners;
        for (const char *dir : {"index", "store", "links"})
            owners.push_back(owner_of(kUsr + "/" + dir + "/1000"));
        EXPECT_EQ(owners, c.owners) << c.what;
    }
}

TEST_F(Admin, InitUserReportsAFirstIndexThatCannotBeWritten)
{
    // A full file system still takes the directory, not the file's bytes.
    mount_tmpfs(kUsr + "/index", "size=4k");
    // The filler uses all 4096 bytes that size=4k allows, so the first byte written to the index
    // file finds no space.
    write_file(kUsr + "/index/filler", std::string(4096, 'x'));
    Outcome r = run([] { return zv_init_user(1000, false); });
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, error("Cannot create initial index file"));
    // The current link is made only after the index file was written, so it never points at a
    // truncated first index.
    EXPECT_FALSE(exists(kUsr + "/index/1000/current"));
}

TEST_F(Admin, UidsFrom2To31NameTheContextDirectories)
{
    // Above 2147483647, the largest signed 32-bit value: printed as a signed int this uid would
    // become -1294967296 and name the wrong directories.
    const uint32_t uid = 3000000000u;
    zv_context ctx;
    // The paths come from the library's own context, so the checks below show that zv_init_user
    // and the context agree on the names.
    zv_init_live_context(&ctx, ZV_SCOPE_USR, uid);
    Outcome init = run([&] { return zv_init_user(uid, true); });
    EXPECT_EQ(init.rc, 0);
    // Searched for and not compared whole, since only the messages that carry the uid matter here.
    EXPECT_NE(init.out.find(info("Paths constructed:\n/zarvane/usr/index/3000000000\n"
                                 "/zarvane/usr/store/3000000000")),
              std::string::npos);
    EXPECT_NE(init.out.find(info("Changing ownership of index and store to UID 3000000000")),
              std::string::npos);
    EXPECT_TRUE(is_dir(ctx.index));
    EXPECT_TRUE(is_dir(ctx.store));
    EXPECT_TRUE(is_dir(ctx.links));
    EXPECT_EQ(owner_of(ctx.index), uid);
    EXPECT_TRUE(zv_usr_istore_exists(INDEX, uid));
    EXPECT_TRUE(zv_usr_istore_exists(STORE, uid));
    Outcome del = run([&] { return zv_delete_user(uid, true); });
    EXPECT_EQ(del.rc, 0);
    EXPECT_EQ(del.out, info("Removing Zarvane directories for UID 3000000000...") +
                           success("Successfully removed Zarvane directories for UID 3000000000."));
    EXPECT_FALSE(exists(ctx.index));
}

// ----------------------------------------------------------------- init sys

TEST_F(Admin, InitSysCreatesAndAcceptsExistingDirectories)
{
    ::umask(077);
    // zv_init_sys expects this parent to exist; the error cases below show that it fails without
    // it.
    mkdirs("/zarvane/sys", 0755);
    // Both runs must print these same lines: a directory is announced whether or not it already
    // exists.
    const std::string lines = info("Creating /zarvane/sys/index") + info("Creating /zarvane/sys/store") +
                              info("Creating /zarvane/sys/links");
    Outcome first = run([] { return zv_init_sys(true); });
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.out, lines);
    for (const char *dir : {"index", "store", "links"}) {
        // Under the umask of 077 set above, a plain mkdir with 0755 would leave 0700, so the final
        // mode must not depend on the umask.
        EXPECT_EQ(mode_of(std::string("/zarvane/sys/") + dir), 0755u);
        EXPECT_EQ(owner_of(std::string("/zarvane/sys/") + dir), 0u);
    }
    EXPECT_TRUE(list_dir("/zarvane/sys/index").empty()); // no index file
    Outcome again = run([] { return zv_init_sys(true); });
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.out, lines);

    // Any entry standing at a name is accepted; quiet prints nothing.
    std::filesystem::remove_all("/zarvane/sys/store");
    // A regular file in place of the store still gives 0, where zv_init_user reports an existing
    // entry as an error.
    write_file("/zarvane/sys/store", "");
    Outcome quiet = run([] { return zv_init_sys(false); });
    EXPECT_EQ(quiet.rc, 0);
    EXPECT_EQ(quiet.out, "");
}

TEST_F(Admin, InitSysErrors)
{
    struct Case {
        const char *what;
        std::function<void()> setup;
        bool as_user;
        // 1 goes with the causes that have their own text; a missing parent gives -1 and the
        // general "mkdir failed".
        int rc;
        std::string out;
        // Names left under /zarvane/sys. With nr_inodes=2 the tmpfs root takes one inode and index
        // the other, so store is the first to fail and index remains.
        std::vector<std::string> left;
    } cases[] = {
        {"no /zarvane/sys", [] {}, false, -1, error("Cannot create /zarvane/sys/index: mkdir failed"), {}},
        {"read-only", [] { mount_tmpfs("/zarvane/sys"); make_read_only("/zarvane/sys"); }, false, 1,
         error("Cannot create /zarvane/sys/index: read-only filesystem"), {}},
        {"out of inodes after the index", [] { mount_tmpfs("/zarvane/sys", "nr_inodes=2"); }, false, 1,
         error("Cannot create /zarvane/sys/store: no space left on device"), {"index"}},
        {"not root", [] { mkdirs("/zarvane/sys", 0755); }, true, 1,
         error("Cannot create /zarvane/sys/index: permission denied"), {}},
    };
    for (const Case &c : cases) {
        ::umount2("/zarvane/sys", MNT_DETACH);
        // Comes after the unmount, which uncovers the ordinary directory below; removing it lets
        // each setup decide whether /zarvane/sys exists at all.
        std::filesystem::remove_all("/zarvane/sys");
        c.setup();
        Outcome r = run([&] {
            return c.as_user ? run_as(1000, 1000, [] { return zv_init_sys(false); }) : zv_init_sys(false);
        });
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // The first case leaves no /zarvane/sys to list, so a missing directory counts as an empty
        // listing.
        std::vector<std::string> left = exists("/zarvane/sys") ? list_dir("/zarvane/sys")
                                                               : std::vector<std::string>{};
        EXPECT_EQ(left, c.left) << c.what;
    }
}

// -------------------------------------------------------------- delete user

TEST_F(Admin, DeleteUserRemovesTheIstore)
{
    ASSERT_EQ(run([] { return zv_init_user(1000, false); }).rc, 0);
    mkdirs(kUsr + "/store/1000/main/foo/foo-1.0.0/bin", 0700);
    // The store is removed before the links tree, so this link dangles by the time it is reached
    // and must itself be unlinked, not followed.
    ASSERT_EQ(::symlink("/zarvane/usr/store/1000/main/foo/foo-1.0.0/bin", "/zarvane/usr/links/1000/bin"), 0);
    Outcome quiet = run([] { return zv_delete_user(1000, false); });
    EXPECT_EQ(quiet.rc, 0);
    // The success line is printed even without verbose; verbose only adds the announcement before
    // it.
    EXPECT_EQ(quiet.out, success("Successfully removed Zarvane directories for UID 1000."));
    for (const char *dir : {"index", "store", "links"})
        EXPECT_TRUE(list_dir(kUsr + "/" + dir).empty());

    // No lower bound here.
    for (const char *dir : {"index", "store", "links"})
        mkdirs(kUsr + "/" + dir + "/5", 0700);
    // zv_init_user refuses uid 5, which is why the directories were made by hand.
    Outcome verbose = run([] { return zv_delete_user(5, true); });
    EXPECT_EQ(verbose.rc, 0);
    EXPECT_EQ(verbose.out, info("Removing Zarvane directories for UID 5...") +
                               success("Successfully removed Zarvane directories for UID 5."));
}

TEST_F(Admin, DeleteUserStopsAtTheFirstTreeLeft)
{
    // The index is removed first, so with no istore at all the error names the index.
    Outcome none = run([] { return zv_delete_user(1000, false); });
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(none.out, error("Failed to remove index for UID 1000"));

    // A mount point in the store keeps it; the links tree is not reached.
    // Hidden entries go with the rest.
    ASSERT_EQ(run([] { return zv_init_user(1000, false); }).rc, 0);
    mkdirs(kUsr + "/store/1000/main/foo/foo-1.0.0/.config", 0700);
    write_file(kUsr + "/store/1000/main/foo/foo-1.0.0/.config/.rc", "");
    // rmdir on a mount point fails with EBUSY, even for root, which makes this one directory
    // impossible to remove.
    mount_tmpfs(kUsr + "/store/1000/main/foo/foo-1.0.0/busy");
    // This file and the other/bar branch below must disappear although busy stays: the removal
    // carries on past an entry it cannot delete.
    write_file(kUsr + "/store/1000/main/foo/foo-1.0.0/visible", "");
    mkdirs(kUsr + "/store/1000/other/bar", 0700);
    write_file(kUsr + "/links/1000/keep", "");
    Outcome hidden = run([] { return zv_delete_user(1000, false); });
    EXPECT_EQ(hidden.rc, 1);
    EXPECT_EQ(hidden.out, error("Failed to remove store for UID 1000"));
    EXPECT_FALSE(exists(kUsr + "/index/1000"));
    // Only busy and the directories above it remain, since none of those can be empty while it
    // exists.
    EXPECT_EQ(tree(kUsr + "/store/1000"),
              (std::vector<std::string>{"main/", "main/foo/", "main/foo/foo-1.0.0/",
                                        "main/foo/foo-1.0.0/busy/"}));
    EXPECT_EQ(tree(kUsr + "/links/1000"), std::vector<std::string>{"keep"});

    std::filesystem::remove_all(kUsr + "/links/1000");
    ASSERT_EQ(::umount2((kUsr + "/store/1000/main/foo/foo-1.0.0/busy").c_str(), 0), 0);
    // The failed call above had already deleted the index. Without a new one this call would stop
    // there and never get to the links tree, which is now the only one missing.
    mkdirs(kUsr + "/index/1000", 0700);
    Outcome links = run([] { return zv_delete_user(1000, true); });
    EXPECT_EQ(links.rc, 1);
    EXPECT_EQ(links.out, info("Removing Zarvane directories for UID 1000...") +
                             error("Failed to remove links for UID 1000"));
}

// ------------------------------------------------------------ exists checks

TEST_F(Admin, ExistsChecks)
{
    mkdirs(kUsr + "/index/1000", 0700);
    write_file(kUsr + "/store/1000", "");
    mkdirs("/zarvane/elsewhere", 0700);
    // The check follows symbolic links: 1001 counts as a store because its target is a directory.
    ASSERT_EQ(::symlink("/zarvane/elsewhere", (kUsr + "/store/1001").c_str()), 0);
    mkdirs("/zarvane/sys/store", 0700);
    // The system index is a link to the system store, so both checks depend on one real directory.
    ASSERT_EQ(::symlink("/zarvane/sys/store", "/zarvane/sys/index"), 0);

    EXPECT_TRUE(zv_usr_istore_exists(INDEX, 1000));
    EXPECT_FALSE(zv_usr_istore_exists(STORE, 1000)); // a regular file
    EXPECT_TRUE(zv_usr_istore_exists(STORE, 1001));  // a link to a directory
    EXPECT_FALSE(zv_usr_istore_exists(INDEX, 1001)); // missing
    EXPECT_TRUE(zv_sys_istore_exists(INDEX));
    EXPECT_TRUE(zv_sys_istore_exists(STORE));
    std::filesystem::remove_all("/zarvane/sys");
    EXPECT_FALSE(zv_sys_istore_exists(INDEX));
    EXPECT_FALSE(zv_sys_istore_exists(STORE));

    for (int selector : {2, -1}) {
        // Starts as true so that the false expected below can only come from the call.
        bool result = true;
        std::string out = capture([&] { result = zv_usr_istore_exists(selector, 1000); }).out;
        EXPECT_FALSE(result);
        EXPECT_EQ(out, "libzarvane: argument index_or_store of function zv_usr_istore_exists must be "
                       "INDEX or STORE\n");
        result = true;
        out = capture([&] { result = zv_sys_istore_exists(selector); }).out;
        EXPECT_FALSE(result);
        EXPECT_EQ(out, "libzarvane: argument index_or_store of function zv_sys_istore_exists must be "
                       "INDEX or STORE\n");
    }
    // A valid selector prints nothing, so the message above belongs to the rejected values alone.
    EXPECT_EQ(capture([] { zv_usr_istore_exists(INDEX, 1000); }).out, "");
}

} // namespace
