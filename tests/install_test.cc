// Installing package archives: every result with its trigger and what it
// leaves, the payload rules, and live against staged contexts.
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "istoreutils/install.h"
#include "domain/results.h"
#include "domain/store_names.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "support/package_helpers.h"
#include "support/planted_link_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"
#include "zarvane_check.h"

using namespace zvtest;
using Tree = std::vector<std::string>;

namespace {

// Runs after every successful mkdir of the process (the library's
// included), to act between two steps of an installation.
std::function<void(const char *)> g_after_mkdir;

} // namespace

namespace {

// Does nothing when no hook is set or while one is running. Both wrappers below call it only after
// a directory was really made.
void after_mkdir(const char *path)
{
    // A hook may make directories itself, as the planted-symlink test does, and those calls come
    // back through the wrappers. Without this flag the hook would call itself again for them.
    static bool in_hook = false;
    if (g_after_mkdir && !in_hook) {
        // The hook's own calls may change errno. Restoring it lets the caller of mkdir see the
        // value the real call left.
        int saved = errno;
        in_hook = true;
        g_after_mkdir(path);
        in_hook = false;
        errno = saved;
    }
}

} // namespace

// A definition in the test program is found before the C library's when symbols are resolved, so
// calls that resolve the symbol dynamically land here, the tests' own ::mkdir included.
extern "C" int mkdir(const char *path, mode_t mode) noexcept
{
    using Fn = int (*)(const char *, mode_t);
    // RTLD_NEXT asks for the next definition after this one, which is the real function. Looking
    // up the plain name could find this wrapper and recurse without end. The static keeps the
    // result, so the lookup runs once.
    static Fn real_mkdir = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "mkdir"));
    int rc = real_mkdir(path, mode);
    if (rc == 0)
        after_mkdir(path);
    return rc;
}

// The hook sees the full path of a directory made relative to a
// descriptor, as it would for mkdir.
extern "C" int mkdirat(int dirfd, const char *name, mode_t mode) noexcept
{
    using Fn = int (*)(int, const char *, mode_t);
    static Fn real_mkdirat = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "mkdirat"));
    int rc = real_mkdirat(dirfd, name, mode);
    // Only a relative name under a real descriptor needs its directory worked out. Testing
    // g_after_mkdir here saves the readlink when no hook is set; such a call falls to the branch
    // below, where after_mkdir does nothing.
    if (rc == 0 && g_after_mkdir && dirfd != AT_FDCWD && name[0] != '/') {
        char dir[4096];
        std::string proc = "/proc/self/fd/" + std::to_string(dirfd);
        // readlink writes no terminating null, so one byte is held back for it. If the link cannot
        // be read, the hook is skipped and the caller still gets the result of the real call.
        ssize_t n = ::readlink(proc.c_str(), dir, sizeof dir - 1);
        if (n > 0) {
            dir[n] = '\0';
            after_mkdir((std::string(dir) + "/" + name).c_str());
        }
    } else if (rc == 0) {
        // An absolute name, or one relative to AT_FDCWD, is handed on as it was given. A hook that
        // compares full paths therefore matches only when the caller used an absolute name.
        after_mkdir(name);
    }
    return rc;
}

namespace {

// The whole text of uid 1000's index with no package in it. Tests compare current_index() with it
// to show that a failed installation committed nothing; after one package the count is 1 and a
// line such as core::tool::1.0.0 follows the blank line.
const std::string kEmptyIndex = "uid = 1000\nlisted = 0\n\n";

// The prefix is fixed to version 1.0.0 and rel is appended unchanged, so "/abs" becomes
// "tool-1.0.0/files//abs". A test that installs another version's payload has to spell the member
// name out with file_member.
Member payload_file(const std::string &rel, const std::string &data, mode_t perm = 0644)
{
    return file_member("tool-1.0.0/files/" + rel, data, perm);
}

Member payload_dir(const std::string &rel, mode_t perm = 0755)
{
    return dir_member("tool-1.0.0/files/" + rel, perm);
}

// Changing the version here does not move the payload helpers' prefix. With "1.1.0" the payload
// must come from file_member, or the archive no longer matches its manifest.
Member tool_manifest(const std::string &version = "1.0.0")
{
    return manifest_member("tool", version, "core");
}

// gtest builds a new fixture object for each test, so the context and the paths copied from it
// start afresh every time. Tests use install() for the live context and call zv_install_pkg
// themselves when they need another context or an archive prepared in a special way.
class Install : public ::testing::Test {
public:
    // A fixed umask keeps the expected modes independent of the shell that starts the tests. Tests
    // that need another one set it after this, and TearDown puts the original back.
    void SetUp() override { saved_umask_ = ::umask(022); }
    void TearDown() override
    {
        ::umask(saved_umask_);
        // The hook is global while the functions stored in it capture the fixture or the test's
        // locals by reference. Left set, it would run in the next test with dangling references.
        g_after_mkdir = nullptr;
    }

    // Writes to the same archive path each time, so a second call in one test replaces the first
    // package file. That is why /tmp is expected to hold just pkg.tar.gz afterwards.
    int install(const std::vector<Member> &members)
    {
        write_package(archive, members);
        return zv_install_pkg(&ctx, archive.c_str());
    }

    // The index that `current` names.
    std::string current_index() const { return read_file(index + "/current"); }

    // Must stay the first of these members: they are initialised in the order they are declared,
    // and store, links and index are read from ctx, as vdir is from store.
    zv_context ctx = user_istore();
    const std::string store = ctx.store;
    const std::string links = ctx.links;
    const std::string index = ctx.index;
    const std::string archive = "/tmp/pkg.tar.gz";
    // Where a tool 1.0.0 package of the core repository is unpacked. It stays the same even when a
    // test installs another version.
    const std::string vdir = store + "/core/tool/tool-1.0.0";

private:
    mode_t saved_umask_ = 0;
};

TEST_F(Install, LiveInstallUnpacksIndexesAndLinks)
{
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    // A known working directory is set first, so that the check after the installation can tell
    // whether zv_install_pkg came back to where it was called from.
    ASSERT_EQ(::chdir("/zarvane/usr"), 0);

    int rc = install({
        dir_member("tool-1.0.0/"),
        dir_member("tool-1.0.0/files"),
        payload_dir(""), // exactly the prefix: passed over
        tool_manifest(),
        payload_dir("usr"),
        payload_dir("usr/bin", 0750),
        payload_file("usr/bin/tool", "#!/bin/sh\n", 0755),
        payload_file("etc/tool.conf", "conf\n", 0600), // etc is not listed
        payload_file(".hidden", "h"),
    });
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, "/zarvane/usr");
    // The old directory is restored before rc is looked at: a failing ASSERT leaves the test at
    // once, and the process would otherwise stay in /zarvane/usr for later tests.
    ASSERT_EQ(::chdir(before), 0);

    ASSERT_EQ(rc, 0);
    // Payload names lose the "tool-1.0.0/files/" prefix, and the manifest is not among the
    // unpacked files. etc/ appears although the archive has no entry for it.
    EXPECT_EQ(tree(vdir), (Tree{".hidden", "etc/", "etc/tool.conf", "usr/", "usr/bin/",
                                "usr/bin/tool"}));
    EXPECT_EQ(read_file(vdir + "/usr/bin/tool"), "#!/bin/sh\n");
    // Store directories are open: the uid-level directory keeps it private.
    EXPECT_EQ(mode_of(vdir), 0755u);
    EXPECT_EQ(mode_of(store + "/core"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/usr/bin"), 0750u);
    EXPECT_EQ(mode_of(vdir + "/usr/bin/tool"), 0755u);
    // A parent directory that had to be made without an entry of its own gets 0755, whatever the
    // mode of the file that called for it, here 0600. A listed one such as usr/bin keeps its own
    // 0750.
    EXPECT_EQ(mode_of(vdir + "/etc"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/etc/tool.conf"), 0600u);

    EXPECT_EQ(current_index(), "uid = 1000\nlisted = 1\n\ncore::tool::1.0.0\n");
    // The links tree drops a leading usr/, so usr/bin/tool is published as bin/tool, while
    // etc/tool.conf keeps its path. The links hold absolute targets in the version directory.
    ASSERT_TRUE(is_symlink(links + "/bin/tool"));
    EXPECT_EQ(link_target(links + "/bin/tool"), vdir + "/usr/bin/tool");
    // The link itself belongs to the user, though the installation runs as root and the
    // directories inside the trees stay root's.
    EXPECT_EQ(owner_of(links + "/bin/tool"), 1000u);
    EXPECT_EQ(link_target(links + "/etc/tool.conf"), vdir + "/etc/tool.conf");
    EXPECT_TRUE(is_dir(links + "/usr"));
    // The manifest's temporary copy is gone.
    EXPECT_EQ(list_dir("/tmp"), (Tree{"pkg.tar.gz"}));
}

// An istore whose store and links parents are gone: a live installation
// makes them on its way, the ways in root's and open, the user's store
// and links trees the user's and private, as zv_init_user makes them,
// and what lies inside them root's and open, so that the user reads the
// package through the links.
TEST_F(Install, TreesMadeOnTheWayAreTheUsers)
{
    // Removes the parents of the per-user trees too, so the installation has to make two levels
    // with different owners: the shared parent, then the user's own tree below it.
    ASSERT_EQ(std::system("rm -rf /zarvane/usr/store /zarvane/usr/links"), 0);
    ASSERT_EQ(install({tool_manifest(), payload_file("usr/bin/tool", "x")}), zv::kInstallOk);
    for (const std::string &way : {std::string("/zarvane/usr/store"), std::string("/zarvane/usr/links")}) {
        EXPECT_EQ(owner_of(way), 0u) << way;
        EXPECT_EQ(mode_of(way), 0755u) << way;
    }
    for (const std::string &top : {store, links}) {
        EXPECT_EQ(owner_of(top), 1000u) << top;
        EXPECT_EQ(mode_of(top), 0700u) << top;
    }
    for (const std::string &inside : {store + "/core", vdir, links + "/bin"}) {
        EXPECT_EQ(owner_of(inside), 0u) << inside;
        EXPECT_EQ(mode_of(inside), 0755u) << inside;
    }
    // The fixture made the ways 0700; zvsys and zvstore open them.
    let_user_reach_own_trees();
    // Opens the file as the user through the published link, which needs search permission on each
    // directory of both the links path and the store path. The child returns errno on failure, so
    // a mismatch shows the reason.
    EXPECT_EQ(run_as(1000, 1000,
                     [&] {
                         zv::UniqueFd fd(::open((links + "/bin/tool").c_str(), O_RDONLY));
                         return fd ? 0 : errno;
                     }),
              0);
}

// Versions live side by side in the store, but the index counts packages: after the second
// installation it still lists one, and bin/tool points at 1.1.0.
TEST_F(Install, SecondVersionLandsBesideTheFirstAndTakesOverItsLinks)
{
    ASSERT_EQ(install({tool_manifest(), payload_file("usr/bin/tool", "1")}), zv::kInstallOk);
    ASSERT_EQ(install({tool_manifest("1.1.0"), file_member("tool-1.1.0/files/usr/bin/tool", "2")}),
              zv::kInstallOk);
    EXPECT_EQ(list_dir(store + "/core/tool"), (Tree{"tool-1.0.0", "tool-1.1.0"}));
    EXPECT_EQ(link_target(links + "/bin/tool"), store + "/core/tool/tool-1.1.0/usr/bin/tool");
    EXPECT_NE(current_index().find("listed = 1\n"), std::string::npos);
}

TEST_F(Install, StageContextLeavesTheLinksTreeAlone)
{
    // A copy of the live context with only the flag changed, so both name the same trees. A link
    // made in spite of the flag would show up in links, while the store and the index are still
    // written.
    zv_context staged = ctx;
    staged.staged = 1;
    write_package(archive, {tool_manifest(), payload_file("usr/bin/tool", "x")});
    ASSERT_EQ(zv_install_pkg(&staged, archive.c_str()), zv::kInstallOk);
    EXPECT_EQ(read_file(vdir + "/usr/bin/tool"), "x");
    EXPECT_EQ(tree(links), Tree{});
    EXPECT_NE(current_index().find("core::tool::1.0.0"), std::string::npos);
}

// The result for failures before any work is done: null arguments, an archive that cannot be
// opened, and a working directory that cannot be recorded. The store is still empty at the end.
TEST_F(Install, NotStarted)
{
    write_package(archive, {tool_manifest(), payload_file("f", "x")});
    EXPECT_EQ(zv_install_pkg(nullptr, archive.c_str()), zv::kInstallNotStarted);
    EXPECT_EQ(zv_install_pkg(&ctx, nullptr), zv::kInstallNotStarted);
    EXPECT_EQ(zv_install_pkg(&ctx, "/tmp/missing.tar.gz"), zv::kInstallNotStarted);
    // libarchive recognises the format when it opens the file, so a file
    // that is no archive at all cannot be opened.
    write_file("/tmp/text", "plain text, not a package\n");
    EXPECT_EQ(zv_install_pkg(&ctx, "/tmp/text"), zv::kInstallNotStarted);
    ASSERT_EQ(::unlink("/tmp/text"), 0);
    // A working directory that no longer exists cannot be recorded.
    EXPECT_EQ(run_in_child([&] {
                  mkdirs("/tmp/gone");
                  if (::chdir("/tmp/gone") != 0 || ::rmdir("/tmp/gone") != 0)
                      return 99;
                  return zv_install_pkg(&ctx, archive.c_str());
              }),
              zv::kInstallNotStarted);
    EXPECT_EQ(tree(store), Tree{});
    EXPECT_EQ(list_dir("/tmp"), (Tree{"pkg.tar.gz"}));
}

// Name and repository each become a path component and a field of an index line, so a slash, "..",
// a control character or "::" in either is refused like a missing manifest. The doubled
// backslashes put an escape into the manifest text, not a raw newline or tab.
TEST_F(Install, NoUsableManifestLeavesNothing)
{
    struct Case {
        const char *what;
        std::vector<Member> members;
    } cases[] = {
        {"no manifest", {payload_file("f", "x")}},
        {"empty archive", {}},
        {"syntax error", {file_member("manifest.zvpm.cfg", "PKG_NAME = ;"), payload_file("f", "x")}},
        {"no name", {file_member("manifest.zvpm.cfg", "PKG_REPO = \"core\";")}},
        {"no repository", {file_member("manifest.zvpm.cfg", "PKG_NAME = \"tool\";")}},
        {"empty name", {manifest_member("", "1.0.0", "core")}},
        {"name .", {manifest_member(".", "1.0.0", "core")}},
        {"name ..", {manifest_member("..", "1.0.0", "core")}},
        {"name with /", {manifest_member("a/b", "1.0.0", "core")}},
        {"name with newline", {manifest_member("a\\nb", "1.0.0", "core")}},
        {"name with ::", {manifest_member("a::b", "1.0.0", "core")}},
        {"name with tab", {manifest_member("a\\tb", "1.0.0", "core")}},
        {"empty repository", {manifest_member("tool", "1.0.0", "")}},
        {"repository ..", {manifest_member("tool", "1.0.0", "..")}},
        {"repository with /", {manifest_member("tool", "1.0.0", "x/y")}},
        {"repository with newline", {manifest_member("tool", "1.0.0", "x\\ny")}},
        {"repository with ::", {manifest_member("tool", "1.0.0", "x::y")}},
    };
    for (const Case &c : cases) {
        write_package(archive, c.members);
        EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallNoManifest) << c.what;
        // Checked after each case, not once at the end, so a leftover is reported against the case
        // that made it and the next case starts from an empty store.
        EXPECT_EQ(tree(store), Tree{}) << c.what;
        EXPECT_EQ(list_dir("/tmp"), (Tree{"pkg.tar.gz"})) << c.what;
    }
    EXPECT_EQ(current_index(), kEmptyIndex);
}

TEST_F(Install, ManifestOfOneMebibyteAtMost)
{
    // 1 << 20 is 1048576 bytes. A manifest of exactly that size installs and one of 1048577 is
    // refused, which pins the limit from both sides.
    constexpr size_t kMiB = 1 << 20;
    write_package(archive, {file_member("manifest.zvpm.cfg", manifest_of_size(kMiB)),
                            payload_file("f", "x")});
    EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallOk);
    // Takes the first package out again, so that whatever the store holds after the refused one
    // can be judged on its own. The removal leaves the repository directory core/ behind, which is
    // the one entry expected below.
    ASSERT_EQ(zv_remove_pkg(&ctx, "tool", "core"), 0);

    write_package(archive, {file_member("manifest.zvpm.cfg", manifest_of_size(kMiB + 1)),
                            payload_file("f", "x")});
    EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallNoManifest);
    EXPECT_EQ(tree(store), Tree{"core/"}); // the package itself left nothing
    EXPECT_EQ(list_dir("/tmp"), (Tree{"pkg.tar.gz"}));
}

TEST_F(Install, NoTemporaryFileGivesTwo)
{
    // The archive is kept out of /tmp so that only the temporary copy of the manifest is hit by
    // the read-only directory. The failure gives the same result as having no manifest.
    const std::string elsewhere = "/zarvane/pkg.tar.gz";
    write_package(elsewhere, {tool_manifest(), payload_file("f", "x")});
    make_read_only("/tmp");
    EXPECT_EQ(zv_install_pkg(&ctx, elsewhere.c_str()), zv::kInstallNoManifest);
    EXPECT_EQ(tree(store), Tree{});
}

TEST(UsableStoreName, AcceptsOneIndexFieldAndOnePathComponent)
{
    // A single colon is accepted since the index separates its fields with two, and bytes above
    // 0x7f pass, so UTF-8 names work. A leading dot is fine as long as the name is not "." or
    // "..".
    for (const char *good : {"tool", "lib-foo_2", ".config", "a.b", "x:y", "\xc3\xa9t\xc3\xa9"})
        EXPECT_TRUE(zv::usable_store_name(good)) << good;
    // The last two are control characters, DEL and 0x1f, which are refused beside the newline.
    // "::" alone is refused although it would be a valid file name.
    for (const char *bad : {"", ".", "..", "/", "a/b", "a\nb", "a::b", "::", "\x7f", "a\x1f"})
        EXPECT_FALSE(zv::usable_store_name(bad)) << bad;
    EXPECT_FALSE(zv::usable_store_name(nullptr));
}

// Only a member of that name at the top or in the package directory is
// the manifest; one deeper down is payload (or nothing), so a package's
// files cannot choose its name and version.
TEST_F(Install, ManifestIsTheMemberOfThatNameAtTheTop)
{
    struct Case {
        const char *what;
        std::vector<Member> members;
        int result;
        // A null pointer means nothing may be created, and the whole store is then expected to be
        // empty. Otherwise unpacked lists what this directory holds; an empty list still expects
        // the directory to have been made.
        const char *version_dir; // below store, where the package lands
        Tree unpacked;
    } cases[] = {
        {"at depth only",
         {payload_file("f", "x"), manifest_member("tool", "1.0.0", "core", "a/b/c/manifest.zvpm.cfg")},
         zv::kInstallNoManifest, nullptr, {}},
        // Found, though the longer name is then a member outside the
        // payload.
        {"a longer name met first",
         {manifest_member("doc", "2.0.0", "extra", "docs/manifest.zvpm.cfg.sample"), tool_manifest()},
         zv::kInstallStoreFailed, "core/tool/tool-1.0.0", {}},
        {"below the prefix first, then at the top",
         {manifest_member("evil", "9.0.0", "other", "tool-1.0.0/files/manifest.zvpm.cfg"),
          tool_manifest()},
         zv::kInstallOk, "core/tool/tool-1.0.0", {"manifest.zvpm.cfg"}},
        {"in the package directory",
         {manifest_member("tool", "1.0.0", "core", "tool-1.0.0/manifest.zvpm.cfg"),
          payload_file("f", "x")},
         zv::kInstallOk, "core/tool/tool-1.0.0", {"f"}},
        {"as tar writes a directory's contents",
         {manifest_member("tool", "1.0.0", "core", "./manifest.zvpm.cfg"), payload_file("f", "x")},
         zv::kInstallOk, "core/tool/tool-1.0.0", {"f"}},
    };
    for (const Case &c : cases) {
        write_package(archive, c.members);
        EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), c.result) << c.what;
        if (c.version_dir)
            EXPECT_EQ(tree(store + "/" + c.version_dir), c.unpacked) << c.what;
        else
            EXPECT_EQ(tree(store), Tree{}) << c.what;
        // Four of the cases unpack to the same core/tool/tool-1.0.0, so without a fresh store the
        // later ones would be answered with kInstallAlreadyThere. The call removes the store
        // directory itself, hence the mkdirs after it.
        ASSERT_EQ(zv_rmdir_recursive(ctx.store), 0);
        mkdirs(store, 0700);
    }
}

// The payload lies outside the directory the manifest names: the archive
// is no package of that manifest, and nothing is indexed or linked.
TEST_F(Install, ManifestNotMatchingThePayloadGivesThree)
{
    // The manifest says 2.0.0 while payload_file puts the file under tool-1.0.0/files/. The
    // version directory is made from the manifest before the payload is read, so an empty
    // tool-2.0.0 is left.
    ASSERT_EQ(install({manifest_member("tool", "2.0.0", "core"), payload_file("usr/bin/tool", "x")}),
              zv::kInstallStoreFailed);
    EXPECT_EQ(tree(store), (Tree{"core/", "core/tool/", "core/tool/tool-2.0.0/"}));
    EXPECT_EQ(current_index(), kEmptyIndex);
    EXPECT_EQ(tree(links), Tree{});
}

// The part after the dash is not in the directory name: 1.0.0-rc1, 1.0.0 and 1.0.0-rc2 all map to
// tool-1.0.0. Whichever comes first holds the directory, and the others are turned away before a
// file is written.
TEST_F(Install, SameVersionAgainGivesFiveAndChangesNothing)
{
    ASSERT_EQ(install({tool_manifest("1.0.0-rc1"), payload_file("f", "first")}), zv::kInstallOk);
    const Tree store_before = tree(store);
    const Tree links_before = tree(links);
    const std::string index_before = current_index();
    for (const char *version : {"1.0.0-rc1", "1.0.0", "1.0.0-rc2"}) {
        EXPECT_EQ(install({tool_manifest(version), payload_file("f", "second"),
                           payload_file("g", "new")}),
                  zv::kInstallAlreadyThere)
            << version;
        EXPECT_EQ(tree(store), store_before);
        // Both archives have a file f with different contents, so an overwrite would show here
        // even though the tree listing stayed the same.
        EXPECT_EQ(read_file(vdir + "/f"), "first");
        EXPECT_EQ(tree(links), links_before);
        EXPECT_EQ(current_index(), index_before);
    }
    EXPECT_EQ(list_dir("/tmp"), (Tree{"pkg.tar.gz"}));
}

TEST_F(Install, SymbolicAndHardLinkEntriesAreKeptAndPublished)
{
    ASSERT_EQ(install({tool_manifest(), payload_file("lib/libgreet.so.1.0.0", "elf", 0755),
                       link_member("tool-1.0.0/files/lib/libgreet.so.1", "libgreet.so.1.0.0"),
                       link_member("tool-1.0.0/files/soft", "/etc/passwd"),
                       hardlink_member("tool-1.0.0/files/hard", "tool-1.0.0/files/lib/libgreet.so.1.0.0")}),
              zv::kInstallOk);
    EXPECT_EQ(tree(vdir), (Tree{"hard", "lib/", "lib/libgreet.so.1 -> libgreet.so.1.0.0",
                                "lib/libgreet.so.1.0.0", "soft -> /etc/passwd"}));
    // Equal inode numbers show that the hard link entry became a second name of the stored file
    // and not a copy of it.
    EXPECT_EQ(inode_of(vdir + "/hard"), inode_of(vdir + "/lib/libgreet.so.1.0.0"));
    // The entry points at the stored link, so the relative target resolves
    // inside the version directory.
    EXPECT_EQ(link_target(links + "/lib/libgreet.so.1"), vdir + "/lib/libgreet.so.1");
    EXPECT_EQ(read_file(links + "/lib/libgreet.so.1"), "elf");
    // The published entry names the stored link, not /etc/passwd, so what the package's link
    // points to is left to the link in the store.
    EXPECT_EQ(link_target(links + "/soft"), vdir + "/soft");
    EXPECT_EQ(owner_of(links + "/soft"), 1000u);

    // Removal takes the published links of both kinds.
    ASSERT_EQ(zv_remove_pkg(&ctx, "tool", "core"), 0);
    // Removal deletes the published links but not the directory they were in, so lib/ remains
    // without entries.
    EXPECT_EQ(tree(links), (Tree{"lib/"}));
}

TEST_F(Install, PayloadNeverEscapesTheVersionDirectory)
{
    mkdirs("/zarvane/victim", 0700);
    // A member with a ".." component is passed over and the installation still succeeds. The
    // version directory is /zarvane/usr/store/1000/core/tool/tool-1.0.0, so six steps up would
    // reach /zarvane and put "owned" in victim.
    ASSERT_EQ(install({tool_manifest(),
                       payload_dir(".."),
                       payload_file("../escape", "x"),
                       payload_file("../../../../../../victim/owned", "x"),
                       payload_file("a/../../b", "x"),
                       payload_file("sub/..", "x"),
                       payload_dir("ok"),
                       payload_file("ok/..hidden", "kept"),
                       payload_file("/abs", "joined"), // "%s/%s" gives a "//"
                       payload_dir("//"),
                       payload_file("ok/...", "kept")}),
              0);
    // Names such as "..hidden" and "..." are ordinary components and are kept. Neither a/ nor sub/
    // appears: a refused member does not even leave the parents its path mentions.
    EXPECT_EQ(tree(vdir), (Tree{"abs", "ok/", "ok/...", "ok/..hidden"}));
    EXPECT_EQ(read_file(vdir + "/abs"), "joined");
    EXPECT_EQ(tree("/zarvane/victim"), Tree{});
    EXPECT_EQ(list_dir(store + "/core/tool"), Tree{"tool-1.0.0"});
    EXPECT_EQ(list_dir("/tmp"), (Tree{"pkg.tar.gz"}));
    EXPECT_FALSE(exists("/abs"));
}

// Under umask 077 a plain create would give 0700 or 0600, so the modes must be set explicitly.
// From each one the special bits and write for group and others are taken out: 0666 becomes 0644,
// 01777 becomes 0755 and 02711 becomes 0711.
TEST_F(Install, SpecialBitsAndWriteForOthersAreDroppedWhateverTheUmask)
{
    ::umask(077);
    ASSERT_EQ(install({tool_manifest(), payload_dir("shared", 01777), payload_dir("group", 02750),
                       payload_file("suid", "x", 04755), payload_file("sgid", "x", 02711),
                       payload_file("open", "x", 0666), payload_file("new/parent/f", "x")}),
              zv::kInstallOk);
    EXPECT_EQ(mode_of(vdir + "/shared"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/open"), 0644u);
    EXPECT_EQ(mode_of(vdir + "/new/parent"), 0755u);
    EXPECT_EQ(mode_of(vdir), 0755u);
    EXPECT_EQ(mode_of(store + "/core/tool"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/group"), 0750u);
    EXPECT_EQ(mode_of(vdir + "/suid"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/sgid"), 0711u);
}

// A default ACL above the version directory takes the umask's place when
// files are made: the package's modes are still given exactly, and the
// record says what the files are.
TEST_F(Install, DefaultAclAboveTheStoreDoesNotDecideTheModes)
{
    ::umask(0);
    ASSERT_EQ(::mkdir((store + "/core").c_str(), 0755), 0);
    // user::rwx, group::---, other::--- in the kernel's form of an ACL.
    const uint32_t acl[] = {2, 0x0001 | (7u << 16), 0, 0x0004, 0, 0x0020, 0};
    // New directories inherit the default ACL, so it reaches down to the version directory. With
    // nothing for group and others, a file created as 0755 would come out as 0700 unless its mode
    // is set afterwards. Filesystems without ACLs skip the test.
    if (::setxattr((store + "/core").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    ASSERT_EQ(install({tool_manifest(), payload_file("run", "x", 0755),
                       payload_file("sub/data", "xy", 0644)}),
              zv::kInstallOk);
    EXPECT_EQ(mode_of(vdir + "/run"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/sub/data"), 0644u);
    zv_verification found{};
    // The verification compares the files with the record made at installation, so this also fails
    // if the record kept a mode the files do not have.
    EXPECT_EQ(zv_verify_package(&ctx, "core", "tool", &found), ZV_VERIFY_INTACT);
    zv_free_verification(&found);
}

// A later member of an earlier member's name replaces it, and takes its
// own mode, not the one the file already had.
TEST_F(Install, ALaterMemberOfTheSameNameTakesItsOwnMode)
{
    // Opening an existing file for writing leaves its mode alone, so writing over the first member
    // in place would keep 0755. The lower second mode makes that visible.
    ASSERT_EQ(install({tool_manifest(), payload_file("twice", "first", 0755),
                       payload_file("twice", "second", 0644)}),
              zv::kInstallOk);
    EXPECT_EQ(read_file(vdir + "/twice"), "second");
    EXPECT_EQ(mode_of(vdir + "/twice"), 0644u);
}

TEST_F(Install, WithoutCurrentLinkFilesAreUnpackedButNotIndexedOrLinked)
{
    mkdirs("/zarvane/sys", 0700);
    ASSERT_EQ(zv_init_sys(false), 0);
    zv_context sys;
    ASSERT_EQ(zv_init_live_context(&sys, ZV_SCOPE_SYS, 0), 0);
    write_package(archive, {tool_manifest(), payload_file("usr/bin/tool", "x")});
    // The system istore made here has no current index to start from, as the empty index tree
    // below shows, so the index step fails after the files are in place and linking is never
    // reached.
    EXPECT_EQ(zv_install_pkg(&sys, archive.c_str()), zv::kInstallIndexFailed);
    EXPECT_EQ(read_file(std::string(sys.store) + "/core/tool/tool-1.0.0/usr/bin/tool"), "x");
    EXPECT_EQ(tree(sys.index), Tree{});
    EXPECT_EQ(tree(sys.links), Tree{});
    // The version directory stays, so the same version is now installed.
    EXPECT_EQ(zv_install_pkg(&sys, archive.c_str()), zv::kInstallAlreadyThere);
}

TEST_F(Install, FailedIndexRebuildGivesFour)
{
    // Only the index directory is closed to writes: unpacking succeeds, the rebuild fails, and the
    // links tree stays empty because linking comes after the index.
    make_read_only(index);
    EXPECT_EQ(install({tool_manifest(), payload_file("usr/bin/tool", "x")}),
              zv::kInstallIndexFailed);
    EXPECT_EQ(read_file(vdir + "/usr/bin/tool"), "x");
    EXPECT_EQ(current_index(), kEmptyIndex);
    EXPECT_EQ(tree(links), Tree{});
}

// A payload big enough that a cut in the middle lands inside its data.
std::string incompressible(std::size_t size)
{
    // The fixed seed gives the same bytes in every run. Noise hardly shrinks under gzip, so 256
    // KiB of it also takes about that much of the archive file.
    std::mt19937 gen(7);
    std::string data(size, '\0');
    for (char &c : data)
        c = static_cast<char>(gen());
    return data;
}

TEST_F(Install, TruncatedArchiveGivesThree)
{
    write_package(archive, {tool_manifest(), payload_file("first", "kept"),
                            payload_file("big", incompressible(256 * 1024)),
                            payload_file("last", "never")});
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // The big member makes up nearly the whole file, so half the size falls inside it. "first"
    // lies before the cut and is unpacked; "last" lies after it and is never reached.
    ASSERT_EQ(::truncate(archive.c_str(), st.st_size / 2), 0);

    EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallStoreFailed);
    EXPECT_EQ(read_file(vdir + "/first"), "kept");
    EXPECT_FALSE(exists(vdir + "/last"));
    EXPECT_EQ(current_index(), kEmptyIndex);
    EXPECT_EQ(tree(links), Tree{});
    EXPECT_EQ(list_dir("/tmp"), (Tree{"pkg.tar.gz"}));
    // The failed attempt leaves its version directory in place, and that alone decides whether a
    // version counts as present. Trying again therefore gives a different result from the first
    // time.
    EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallAlreadyThere);
}

// A store write that fails: what prepares it, the archive, and the store
// left behind (never an index change, never a link).
struct WriteFailure {
    // Becomes part of the gtest test name, so it has to be unique in the table and made of letters
    // and digits only.
    const char *id;
    // Receives the running fixture, so it can use the paths and the context of that test. It may
    // be empty when the archive alone brings about the failure.
    std::function<void(Install &)> prepare;
    std::vector<Member> members;
    // The complete listing of the store after the failure, partly written files included.
    Tree left;
};

// Test names carry the case's id; gtest's default printout of the record
// would put raw bytes into every name.
void PrintTo(const WriteFailure &failure, std::ostream *os) { *os << failure.id; }

const WriteFailure kWriteFailures[] = {
    {"PackageDirectoryChain",
     [](Install &t) { make_read_only(t.store); },
     {tool_manifest()},
     {}},
    {"VersionDirectory",
     [](Install &t) {
         // The parents are made beforehand, so the chain down to the package directory succeeds
         // and only the creation of the version directory itself can fail.
         mkdirs(t.store + "/core/tool", 0700);
         make_read_only(t.store + "/core/tool");
     },
     {tool_manifest()},
     {"core/", "core/tool/"}},
    {"FileWhereADirectoryStands",
     {},
     {tool_manifest(), payload_dir("x"), payload_file("x", "data")},
     {"core/", "core/tool/", "core/tool/tool-1.0.0/", "core/tool/tool-1.0.0/x/"}},
    {"FileBelowAFile",
     {},
     {tool_manifest(), payload_file("x", "data"), payload_file("x/y", "data")},
     {"core/", "core/tool/", "core/tool/tool-1.0.0/", "core/tool/tool-1.0.0/x"}},
    {"WriteRunsOutOfSpace",
     [](Install &t) {
         mkdirs(t.store + "/core", 0700);
         // The noise needs 256 KiB and the mount holds 64 KiB, so writing stops partway. The
         // incomplete "big" is left in the store, as the expected tree says.
         mount_tmpfs(t.store + "/core", "size=64k");
     },
     {tool_manifest(), payload_file("big", incompressible(256 * 1024))},
     {"core/", "core/tool/", "core/tool/tool-1.0.0/", "core/tool/tool-1.0.0/big"}},
    {"ArchiveGoneBeforeTheSecondPass",
     [](Install &t) {
         // The version directory is made after the manifest was read and before the payload is
         // unpacked. Unlinking the archive at that moment makes the second opening fail, leaving
         // an empty version directory.
         g_after_mkdir = [&t](const char *path) {
             if (path == t.vdir)
                 ::unlink(t.archive.c_str());
         };
     },
     {tool_manifest(), payload_file("f", "x")},
     {"core/", "core/tool/", "core/tool/tool-1.0.0/"}},
};

class StoreWriteFailure : public Install, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(StoreWriteFailure, GivesThree)
{
    const WriteFailure &c = GetParam();
    // Written before prepare runs, since the preparation may restrict directories or set the mkdir
    // hook, and neither should affect building the archive.
    write_package(archive, c.members);
    if (c.prepare)
        c.prepare(*this);
    EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallStoreFailed);
    EXPECT_EQ(tree(store), c.left);
    EXPECT_EQ(current_index(), kEmptyIndex);
    EXPECT_EQ(tree(links), Tree{});
}

INSTANTIATE_TEST_SUITE_P(Install, StoreWriteFailure, ::testing::ValuesIn(kWriteFailures),
                         [](const auto &param) { return std::string(param.param.id); });

TEST_F(Install, SymlinkPlantedAtADestinationIsNotFollowed)
{
    write_file("/tmp/target", "original");
    // The link can only be planted once the version directory exists, and an existing one would
    // end the installation early. The hook therefore waits for that very path and fills it before
    // the first payload file is written.
    g_after_mkdir = [&](const char *path) {
        if (std::string(path) != vdir)
            return;
        mkdirs(vdir + "/usr/bin", 0700);
        // A failing ASSERT here returns from the hook only, not from the test. It is still
        // recorded as a failure.
        ASSERT_EQ(::symlink("/tmp/target", (vdir + "/usr/bin/tool").c_str()), 0);
    };
    EXPECT_EQ(install({tool_manifest(), payload_file("usr/bin/tool", "replaced")}),
              zv::kInstallStoreFailed);
    EXPECT_EQ(read_file("/tmp/target"), "original");
    EXPECT_TRUE(is_symlink(vdir + "/usr/bin/tool"));
    EXPECT_EQ(tree(links), Tree{});
}

TEST_F(Install, FailedLinkingGivesThreeAfterTheIndex)
{
    // An existing directory is not replaced by a link. The failure comes after the index was
    // committed, so the package stays listed, with the same result code as a failed store write.
    mkdirs(links + "/bin/tool", 0700); // a directory where the link goes
    EXPECT_EQ(install({tool_manifest(), payload_file("usr/bin/tool", "x"),
                       payload_file("usr/share/doc", "d")}),
              zv::kInstallStoreFailed);
    EXPECT_EQ(read_file(vdir + "/usr/bin/tool"), "x");
    EXPECT_EQ(current_index(), "uid = 1000\nlisted = 1\n\ncore::tool::1.0.0\n");
    EXPECT_TRUE(is_dir(links + "/bin/tool"));
}

// Until the first commit the user's store and links trees are the user's,
// and a stage directory always is: links planted there never send root's
// installation outside the istore.
TEST_F(Install, LinkPlantedInTheUsersLinksTreeIsNotFollowed)
{
    mkdirs("/tmp/etc", 0755);
    write_file("/tmp/etc/ld.so.preload", "system");
    let_user_reach_own_trees();
    plant_link_as_user("/tmp/etc", links + "/etc");

    EXPECT_EQ(install({tool_manifest(), payload_file("etc/ld.so.preload", "mine")}),
              zv::kInstallStoreFailed);
    // Following the planted link would have put an entry for the package's ld.so.preload into
    // /tmp/etc or replaced the one there. The listing and the content check cover both, while the
    // store copy is complete.
    EXPECT_EQ(tree("/tmp/etc"), Tree{"ld.so.preload"});
    EXPECT_EQ(read_file("/tmp/etc/ld.so.preload"), "system");
    EXPECT_EQ(read_file(vdir + "/etc/ld.so.preload"), "mine");
}

// A repository or package directory that is a link is a place that cannot
// be created.
TEST_F(Install, RepositoryOrPackageThatIsALinkGivesThree)
{
    struct Case {
        const char *level;
        std::function<void(Install &)> plant;
    } cases[] = {
        {"repository", [](Install &t) { plant_link_as_user("/tmp/out", t.store + "/core"); }},
        {"package",
         [](Install &t) {
             // The user makes core as a real directory first, so that the link sits one level
             // deeper and the repository level passes.
             as_user([&] { return ::mkdir((t.store + "/core").c_str(), 0755) == 0; });
             plant_link_as_user("/tmp/out", t.store + "/core/tool");
         }},
    };
    let_user_reach_own_trees();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        mkdirs("/tmp/out", 0755);
        c.plant(*this);
        EXPECT_EQ(install({tool_manifest(), payload_file("usr/bin/tool", "x")}),
                  zv::kInstallStoreFailed);
        EXPECT_EQ(tree("/tmp/out"), Tree{});
        EXPECT_EQ(current_index(), kEmptyIndex);
        EXPECT_EQ(tree(links), Tree{});
        // Without a trailing slash rm deletes a link itself and not what it points to, so this
        // clears core whether it is the planted link or a directory holding one.
        ASSERT_EQ(std::system(("rm -rf /tmp/out " + store + "/core").c_str()), 0);
    }
}

TEST_F(Install, StageStoreSwappedForALinkGivesThree)
{
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), zv::kTxnOk);
    mkdirs("/tmp/out", 0755);
    let_user_reach_own_trees();
    // The swap comes after the context was set up, so the path stored in it was a real directory
    // then and is a link by the time of the installation.
    swap_for_link_as_user(stage.store, "/tmp/out");

    write_package(archive, {tool_manifest(), payload_file("usr/bin/tool", "x")});
    EXPECT_EQ(zv_install_pkg(&stage, archive.c_str()), zv::kInstallStoreFailed);
    EXPECT_EQ(tree("/tmp/out"), Tree{});
    EXPECT_EQ(zv_abort_transaction(&stage), zv::kTxnOk);
}

} // namespace

// A rough measure against libarchive's own extractor, run by hand:
//   install_test --gtest_also_run_disabled_tests --gtest_filter='InstallBench.*'
// 4000 files, about 120 MB, in 40 directories; the best of five runs each.
TEST(InstallBench, DISABLED_AgainstBsdtar)
{
    ::umask(022);
    zv_context ctx = user_istore();
    const std::string archive = "/tmp/bench.tar.gz";
    {
        // Directories are listed ahead of their files, as tar writes them. The loops below add 40
        // x 100 files of 30000 bytes, which makes 120,000,000 bytes before compression.
        std::vector<Member> members{tool_manifest(), payload_dir("usr"), payload_dir("usr/share")};
        std::mt19937 gen(1);
        for (int d = 0; d < 40; ++d) {
            std::string dir = "usr/share/d" + std::to_string(d);
            members.push_back(payload_dir(dir));
            for (int f = 0; f < 100; ++f) {
                // Half noise, half text: compresses roughly as a real package does.
                std::string data(30000, '\0');
                // Odd positions take a random byte and even ones a letter from the 13-character
                // phrase, so i = 0 gives 'p', i = 1 noise and i = 2 'c'.
                for (std::size_t i = 0; i < data.size(); ++i)
                    data[i] = i % 2 ? static_cast<char>(gen()) : "package data "[i % 13];
                members.push_back(payload_file(dir + "/f" + std::to_string(f), data));
            }
        }
        write_package(archive, members);
    }
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);

    using Clock = std::chrono::steady_clock;
    double best_install = 1e9, best_bsdtar = 1e9;
    for (int run = 0; run < 5; ++run) {
        // Clearing up is done before the clock starts, for both sides. The bsdtar time does
        // include starting a shell and the program, while the installation is a plain function
        // call.
        ASSERT_EQ(::system("rm -rf /zarvane/x && mkdir /zarvane/x"), 0);
        auto t0 = Clock::now();
        ASSERT_EQ(::system("cd /zarvane/x && bsdtar -xzf /tmp/bench.tar.gz"), 0);
        best_bsdtar = std::min(best_bsdtar, std::chrono::duration<double>(Clock::now() - t0).count());

        // The store part has to go, or the next run would stop at kInstallAlreadyThere and measure
        // nothing. The index is not reset between runs.
        ASSERT_EQ(::system("rm -rf /zarvane/usr/store/1000/core /zarvane/usr/links/1000/*"), 0);
        t0 = Clock::now();
        ASSERT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallOk);
        best_install = std::min(best_install, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // The ratio is installation time over bsdtar time, so a value above 1 means the installation
    // was slower.
    std::printf("archive %lld bytes; bsdtar %.3f s, install %.3f s, ratio %.2f\n",
                static_cast<long long>(st.st_size), best_bsdtar, best_install,
                best_install / best_bsdtar);
}
