// Path composition helpers and the package directory printout.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "support/sandbox.h"
#include "zarvane.h"

namespace {

// Takes a composed path, releasing it; "(null)" for a null result.
std::string take(char *path)
{
    // The characters are copied before the path is released, so the returned string does not
    // depend on the C allocation. A null `path` must not reach the std::string constructor, whose
    // behaviour is undefined for it.
    std::string text = path ? path : "(null)";
    zv_free_path(path);
    return text;
}

// The package borrows `name`, and the const_cast only satisfies the field's type: it may point at
// a literal, so it must never be written to or freed through the package. A version from
// zv_parse_semver still has to be released by the test.
zv_pkg named(const char *name, zv_semver version)
{
    zv_pkg pkg{};
    pkg.name = const_cast<char *>(name);
    pkg.version = version;
    return pkg;
}

} // namespace

TEST(JoinWithCwd, JoinsTheWorkingDirectoryAndTheName)
{
    ASSERT_EQ(::chdir("/"), 0);
    // The separator is added even when the directory already ends in one: "/" + "/" + "x" gives
    // "//x".
    EXPECT_EQ(take(join_with_cwd("x")), "//x");
    zvtest::mkdirs("/tmp/work");
    ASSERT_EQ(::chdir("/tmp/work"), 0);
    // An empty name leaves the separator at the end, and an absolute name is appended like any
    // other instead of replacing the directory.
    EXPECT_EQ(take(join_with_cwd("")), "/tmp/work/");
    EXPECT_EQ(take(join_with_cwd("/abs")), "/tmp/work//abs");
    EXPECT_EQ(take(join_with_cwd("a/b.tar.gz")), "/tmp/work/a/b.tar.gz");
}

TEST(JoinWithCwd, RemovedWorkingDirectory)
{
    zvtest::mkdirs("/tmp/gone");
    ASSERT_EQ(::chdir("/tmp/gone"), 0);
    // The process still stands in the directory while it is removed, which is what makes getcwd
    // fail with ENOENT.
    ASSERT_EQ(::rmdir("/tmp/gone"), 0);
    // Starting from a non-null value proves that the null seen later was assigned by the call.
    char *path = reinterpret_cast<char *>(1);
    auto out = zvtest::capture([&] { path = join_with_cwd("x"); });
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(out.err, "getcwd: No such file or directory\n");
    EXPECT_EQ(out.out, "");
}

TEST(CatDir, JoinsTwoRecords)
{
    const zv_dir child{const_cast<char *>("hello"), 0755};
    EXPECT_EQ(take(zv_cat_dir(&zv_usr_store, &child)), "/zarvane/usr/store/hello");
    const zv_dir blank{const_cast<char *>(""), 0};
    // Only the separator is left: "" + "/" + "" gives "/".
    EXPECT_EQ(take(zv_cat_dir(&blank, &blank)), "/");

    // The mode comes from the argument: 0750 is kept, not the 0755 of `child`.
    zv_dir dir = zv_return_dir(&zv_sys_index, &child, 0750);
    EXPECT_STREQ(dir.path, "/zarvane/sys/index/hello");
    EXPECT_EQ(dir.mode, 0750);
    zv_free_dir(&dir);
}

TEST(CatDirAndVer, VersionedPackageDirectory)
{
    zv_pkg hello = named("hello", zv_pkgver(1, 2, 3));
    EXPECT_EQ(take(zv_cat_dir_and_ver(&zv_usr_store, &hello)), "/zarvane/usr/store/hello-1.2.3");

    // The null package's version gives a double "-" after the name.
    EXPECT_EQ(take(zv_cat_dir_and_ver(&zv_usr_store, &empty)),
              "/zarvane/usr/store/null--1.-1.-1");

    // The prerelease never enters a path.
    zv_pkg pre = named("hello", zv_parse_semver("1.2.3-rc1"));
    EXPECT_EQ(take(zv_cat_dir_and_ver(&zv_usr_store, &pre)), "/zarvane/usr/store/hello-1.2.3");
    // Only the parsed version owns memory here; the name is a literal.
    zv_free_semver(&pre.version);

    // The version part holds at most 31 characters.
    zv_pkg extreme = named("x", zv_pkgver(INT32_MIN, INT32_MIN, INT32_MIN));
    // Each number takes 11 characters, so the whole version would need 11 + 1 + 11 + 1 + 11 = 35.
    // The first two with their dots use 24, which leaves 7 of the 31 for the third: "-214748".
    EXPECT_EQ(take(zv_cat_dir_and_ver(&zv_usr_store, &extreme)),
              "/zarvane/usr/store/x--2147483648.-2147483648.-214748");

    zv_dir dir = zv_return_dir_and_ver(&zv_sys_store, &hello, 0700);
    EXPECT_STREQ(dir.path, "/zarvane/sys/store/hello-1.2.3");
    EXPECT_EQ(dir.mode, 0700);
    zv_free_dir(&dir);
}

TEST(PathHelpers, NullArgumentsGiveNull)
{
    const zv_dir none{nullptr, 0700};
    zv_pkg nameless = named(nullptr, zv_pkgver(1, 0, 0));
    EXPECT_EQ(join_with_cwd(nullptr), nullptr);
    EXPECT_EQ(zv_cat_dir(nullptr, &zv_usr), nullptr);
    EXPECT_EQ(zv_cat_dir(&zv_usr, &none), nullptr);
    EXPECT_EQ(zv_cat_dir_and_ver(&zv_usr, nullptr), nullptr);
    EXPECT_EQ(zv_cat_dir_and_ver(&zv_usr, &nameless), nullptr);
    // The mode is filled in even though no path could be composed, so a caller has to test `path`
    // to notice the failure.
    zv_dir dir = zv_return_dir(&none, &zv_usr, 0711);
    EXPECT_EQ(dir.path, nullptr);
    EXPECT_EQ(dir.mode, 0711);
}

TEST(FreeDir, ReleasesOnceAndKeepsTheMode)
{
    const zv_dir child{const_cast<char *>("a"), 0};
    zv_dir dir = zv_return_dir(&zv_root, &child, 0750);
    ASSERT_NE(dir.path, nullptr);
    zv_free_dir(&dir);
    EXPECT_EQ(dir.path, nullptr);
    EXPECT_EQ(dir.mode, 0750);
    // The second release finds the null path left by the first; a stale pointer here would be
    // freed twice.
    zv_free_dir(&dir);
    EXPECT_EQ(dir.path, nullptr);
    zv_free_dir(nullptr);
    zv_free_path(nullptr);
}

TEST(PreparePkgdir, PrintsIndexAndStoreDirectories)
{
    zv_pkg hello = named("hello", zv_parse_semver("1.2.3-rc1"));
    int rc = -1;
    // The flag selects the tree, false for usr and true for sys; in both the index line comes
    // before the store line.
    auto usr = zvtest::capture([&] { rc = zv_prepare_pkgdir(&hello, false); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(usr.out, "/zarvane/usr/index/hello/hello-1.2.3\n"
                       "/zarvane/usr/store/hello/hello-1.2.3\n");
    auto sys = zvtest::capture([&] { rc = zv_prepare_pkgdir(&hello, true); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sys.out, "/zarvane/sys/index/hello/hello-1.2.3\n"
                       "/zarvane/sys/store/hello/hello-1.2.3\n");
    EXPECT_EQ(usr.err + sys.err, "");
    zv_free_semver(&hello.version);

    // Nothing is created.
    EXPECT_TRUE(zvtest::tree("/zarvane").empty());
}
