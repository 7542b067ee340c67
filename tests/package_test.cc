// Package records, their release and their printout; the null package.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "support/sandbox.h"
#include "zarvane.h"

namespace {

// Checks the built-in null package, the printed form of a record, and who owns its memory.
// Printout tests fill records on the stack with constant texts and compare the captured output as
// a whole. Ownership tests build a record from heap blocks with zv_spawn_pkg, then release its
// contents with zv_free_pkg and the record itself with free, in that order.
std::string show(const zv_pkg *pkg)
{
    return zvtest::capture([&] { zv_show_pkg_props(pkg); }).out;
}

// A package on the stack with constant texts, for the printout.
zv_pkg stack_pkg(zv_dep *deps, zv_dep *confs)
{
    return zv_pkg{const_cast<char *>("hello"), zv_pkgver(1, 2, 3),
                  const_cast<char *>("greets"), const_cast<char *>("me@example.org"),
                  const_cast<char *>("GPL"), const_cast<char *>("core"),
                  deps, confs};
}

} // namespace

TEST(NullPackage, Contents)
{
    EXPECT_STREQ(empty.name, "null");
    // -1 keeps the null package apart from a package without a version, which has 0.0.0.
    EXPECT_EQ(empty.version.major, -1);
    EXPECT_EQ(empty.version.minor, -1);
    EXPECT_EQ(empty.version.patch, -1);
    EXPECT_EQ(empty.version.prerelease, nullptr);
    EXPECT_STREQ(empty.repo, "null");
    // Compares addresses: the null package points at the shared lists rather than at copies.
    EXPECT_EQ(empty.deps, null_dep);
    EXPECT_EQ(empty.confs, null_conf);
    // Both lists hold one "null" entry and then a zeroed terminator.
    for (const zv_dep *list : {null_dep, null_conf}) {
        EXPECT_STREQ(list[0].name, "null");
        EXPECT_EQ(list[0].version.major, -1);
        EXPECT_EQ(list[0].version.minor, -1);
        EXPECT_EQ(list[0].version.patch, -1);
        EXPECT_EQ(list[0].version.prerelease, nullptr);
        EXPECT_EQ(list[1].name, nullptr);
        EXPECT_EQ(list[1].version.major, 0);
        EXPECT_EQ(list[1].version.minor, 0);
        EXPECT_EQ(list[1].version.patch, 0);
        EXPECT_EQ(list[1].version.prerelease, nullptr);
    }
}

TEST(ShowPkgProps, NullPackagePrintout)
{
    // The -1 parts are printed with their signs, and each list stops after its one entry.
    EXPECT_EQ(show(&empty), "Package: null\n"
                            "Version: -1.-1.-1\n"
                            "Description: Null package for internal use. Returned upon an error.\n"
                            "Maintainer: null@localhost\n"
                            "Copyright: null\n"
                            "Dependencies:\n"
                            "\t~ null (-1.-1.-1)\n"
                            "Conflicting packages:\n"
                            "\t~ null (-1.-1.-1)\n");
}

TEST(ShowPkgProps, NullEmptyAndLongLists)
{
    zv_dep terminator_only[1] = {};
    // A null list and a list with only a terminator print differently: the first as "(none)", the
    // second as a bare heading.
    zv_pkg pkg = stack_pkg(nullptr, terminator_only);
    pkg.version.prerelease = const_cast<char *>("rc1"); // never shown
    const std::string head = "Package: hello\n"
                             "Version: 1.2.3\n"
                             "Description: greets\n"
                             "Maintainer: me@example.org\n"
                             "Copyright: GPL\n";
    EXPECT_EQ(show(&pkg), head + "Dependencies: (none)\n"
                                 "Conflicting packages:\n");

    // The empty fourth element is the terminator; without it the printout would run past the
    // array.
    zv_dep three[4] = {
        {const_cast<char *>("zlib"), zv_pkgver(1, 3, 0)},
        {const_cast<char *>("alpha"), zv_pkgver(0, 0, 0)},
        {const_cast<char *>("libfoo"), zv_pkgver(10, 20, 30)},
        {},
    };
    pkg.deps = terminator_only;
    pkg.confs = three;
    // Entries keep the order of the array: zlib stays ahead of alpha.
    EXPECT_EQ(show(&pkg), head + "Dependencies:\n"
                                 "Conflicting packages:\n"
                                 "\t~ zlib (1.3.0)\n"
                                 "\t~ alpha (0.0.0)\n"
                                 "\t~ libfoo (10.20.30)\n");
    // The lists change places, so each heading is checked with a null, an empty and a filled list.
    pkg.deps = three;
    pkg.confs = nullptr;
    EXPECT_EQ(show(&pkg), head + "Dependencies:\n"
                                 "\t~ zlib (1.3.0)\n"
                                 "\t~ alpha (0.0.0)\n"
                                 "\t~ libfoo (10.20.30)\n"
                                 "Conflicting packages: (none)\n");
}

TEST(ShowPkgProps, NullTextsAndNullRecord)
{
    // Null texts print as "(null)", while null lists print as "(none)".
    zv_pkg blank{};
    EXPECT_EQ(show(&blank), "Package: (null)\n"
                            "Version: 0.0.0\n"
                            "Description: (null)\n"
                            "Maintainer: (null)\n"
                            "Copyright: (null)\n"
                            "Dependencies: (none)\n"
                            "Conflicting packages: (none)\n");
    // A null record gives one line of its own instead of the usual headings.
    EXPECT_EQ(show(nullptr), "(null pkg)\n");
}

TEST(SpawnPkg, TakesThePointersAndFreeReleasesThemAll)
{
    zv_semver version = zv_parse_semver("2.1.0-rc1");
    // Three zeroed elements for two dependencies: the last one stays as the terminator.
    auto *deps = static_cast<zv_dep *>(std::calloc(3, sizeof(zv_dep)));
    // Each element owns two texts, its name and its prerelease "pre"; the release must reach both.
    deps[0] = {::strdup("libfoo"), zv_parse_semver("1.0.0-pre")};
    deps[1] = {::strdup("libbar"), zv_parse_semver("0.3")};
    // One zeroed element makes an empty list that still has to be released.
    auto *confs = static_cast<zv_dep *>(std::calloc(1, sizeof(zv_dep)));
    // The addresses are kept in variables so they can be compared with the record's fields below.
    char *name = ::strdup("hello"), *desc = ::strdup("d"), *maint = ::strdup("m"),
         *copyright = ::strdup("c"), *repo = ::strdup("core");

    zv_pkg *pkg = zv_spawn_pkg(name, &version, desc, maint, copyright, repo, deps, confs);
    ASSERT_NE(pkg, nullptr);
    // Both sides are plain char pointers, so this compares addresses: the record holds the very
    // blocks passed in, and the caller must not free them separately.
    EXPECT_EQ(pkg->name, name);
    EXPECT_EQ(pkg->desc, desc);
    EXPECT_EQ(pkg->maint, maint);
    EXPECT_EQ(pkg->copyright, copyright);
    EXPECT_EQ(pkg->repo, repo);
    EXPECT_EQ(pkg->deps, deps);
    EXPECT_EQ(pkg->confs, confs);
    EXPECT_EQ(pkg->version.major, 2);
    EXPECT_EQ(pkg->version.minor, 1);
    EXPECT_EQ(pkg->version.patch, 0);
    EXPECT_EQ(pkg->version.prerelease, version.prerelease); // shared, not copied

    // The record now owns everything, prerelease texts included; the
    // sanitizer run reports any of them left behind.
    zv_free_pkg(pkg);
    // The block is already released, so the pointer may be compared but not read.
    EXPECT_EQ(pkg->name, name); // fields are left as they were
    // zv_free_pkg releases what the record points to, not the record, which the caller frees
    // afterwards.
    std::free(pkg);
}

TEST(SpawnPkg, NullTextsListsAndVersion)
{
    // A null version is accepted and gives 0.0.0 without a prerelease.
    zv_pkg *pkg = zv_spawn_pkg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(pkg->version.major, 0);
    EXPECT_EQ(pkg->version.prerelease, nullptr);
    zv_free_pkg(pkg); // only what is there is released
    std::free(pkg);
    // A null record is accepted and does nothing.
    zv_free_pkg(nullptr);
}
