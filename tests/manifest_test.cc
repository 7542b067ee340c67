// The manifest reader: settings, kinds, lists and unreadable files.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "support/sandbox.h"
#include "zarvane.h"

namespace {

// Feeds manifest texts to zv_zvpm2zvpkg and checks the record it fills. Each text is written to
// this one path, read into a zv_pkg and compared field by field or through the printed form. The
// reader returns 0 for a file it can parse, even if no setting is usable, and 2 for one it
// refuses, which must leave the record as it was. Some tests read several times into the same
// record, relying on unset fields keeping their values.
constexpr const char *kManifest = "/tmp/manifest.zvpm.cfg";

// Compares the raw bytes, so pointers count by address: a field set even to an empty text is
// noticed.
bool is_zeroed(const zv_pkg &pkg)
{
    static const zv_pkg zero{};
    return std::memcmp(&pkg, &zero, sizeof zero) == 0;
}

// Reads `text` as a manifest into `pkg`; the reader must print nothing.
int read_manifest(const std::string &text, zv_pkg &pkg)
{
    zvtest::write_file(kManifest, text);
    // The start value is neither 0 nor 2, so it cannot pass for a result of the reader.
    int rc = -1;
    auto out = zvtest::capture([&] { rc = zv_zvpm2zvpkg(kManifest, &pkg); });
    // Joining both streams lets one comparison show that neither was written to.
    EXPECT_EQ(out.out + out.err, "");
    return rc;
}

std::string show(const zv_pkg &pkg)
{
    return zvtest::capture([&] { zv_show_pkg_props(&pkg); }).out;
}

// The record is released after every test, so the sanitizer run sees any
// text or list the reader leaked or left unowned.
class Manifest : public testing::Test {
protected:
    void TearDown() override { zv_free_pkg(&pkg); }
    // Zeroed, so the release after a test finds null pointers in whatever the reader did not fill.
    zv_pkg pkg{};
};

} // namespace

TEST_F(Manifest, FullManifest)
{
    ASSERT_EQ(read_manifest(R"(
        PKG_NAME = "hello";
        PKG_VER = "2.1.0-rc1";
        PKG_DESC = "Says hello.";
        PKG_MAINT = "Ann <ann@example.org>";
        PKG_COPYRIGHT = "Copyright 2024 Ann";
        PKG_REPO = "core";
        PKG_DEPS = ( { PKG_NAME = "libfoo"; PKG_VER = "1.0.0"; },
                     { PKG_NAME = "libbar"; PKG_VER = "0.3"; } );
        PKG_CONFS = ( );
    )", pkg), 0);
    EXPECT_STREQ(pkg.name, "hello");
    // "2.1.0-rc1" is split into 2, 1, 0 and "rc1"; the dash is not kept.
    EXPECT_EQ(pkg.version.major, 2);
    EXPECT_EQ(pkg.version.minor, 1);
    EXPECT_EQ(pkg.version.patch, 0);
    EXPECT_STREQ(pkg.version.prerelease, "rc1");
    EXPECT_STREQ(pkg.desc, "Says hello.");
    EXPECT_STREQ(pkg.maint, "Ann <ann@example.org>");
    EXPECT_STREQ(pkg.copyright, "Copyright 2024 Ann");
    EXPECT_STREQ(pkg.repo, "core");
    ASSERT_NE(pkg.deps, nullptr);
    EXPECT_STREQ(pkg.deps[0].name, "libfoo");
    EXPECT_STREQ(pkg.deps[1].name, "libbar");
    EXPECT_EQ(pkg.deps[1].version.minor, 3);
    // "0.3" has no third number, so patch is 0.
    EXPECT_EQ(pkg.deps[1].version.patch, 0);
    // Lists carry no count; an element with a null name ends them.
    EXPECT_EQ(pkg.deps[2].name, nullptr);
    // An empty list is not a null pointer: it is an array holding just the terminator, and it
    // prints as a heading without "(none)".
    ASSERT_NE(pkg.confs, nullptr);
    EXPECT_EQ(pkg.confs[0].name, nullptr);
    // The prerelease text and the repository do not appear in the printout.
    EXPECT_EQ(show(pkg), "Package: hello\n"
                         "Version: 2.1.0\n"
                         "Description: Says hello.\n"
                         "Maintainer: Ann <ann@example.org>\n"
                         "Copyright: Copyright 2024 Ann\n"
                         "Dependencies:\n"
                         "\t~ libfoo (1.0.0)\n"
                         "\t~ libbar (0.3.0)\n"
                         "Conflicting packages:\n");

    // Every text is the record's own copy, outliving the parsed file.
    ::unlink(kManifest);
    EXPECT_STREQ(pkg.name, "hello");
}

TEST_F(Manifest, OnlyNameAndRepo)
{
    ASSERT_EQ(read_manifest("PKG_NAME = \"hello\";\nPKG_REPO = \"extra\";\n", pkg), 0);
    EXPECT_STREQ(pkg.name, "hello");
    EXPECT_STREQ(pkg.repo, "extra");
    EXPECT_EQ(pkg.version.major, 0);
    EXPECT_EQ(pkg.version.minor, 0);
    EXPECT_EQ(pkg.version.patch, 0);
    EXPECT_EQ(pkg.version.prerelease, nullptr);
    EXPECT_EQ(pkg.desc, nullptr);
    EXPECT_EQ(pkg.maint, nullptr);
    EXPECT_EQ(pkg.copyright, nullptr);
    // A list that is not set stays null, unlike the empty list ( ).
    EXPECT_EQ(pkg.deps, nullptr);
    EXPECT_EQ(pkg.confs, nullptr);
}

TEST_F(Manifest, SettingsOfTheWrongKindCountAsMissing)
{
    ASSERT_EQ(read_manifest("PKG_VER = \"1.4\";\n", pkg), 0);
    EXPECT_EQ(pkg.version.major, 1);
    EXPECT_EQ(pkg.version.minor, 4);
    EXPECT_EQ(pkg.version.patch, 0);

    // Fields the manifest does not set (validly) keep their earlier values.
    char keep[] = "kept";
    // A local array gives the field an address to recognise later; a null field could not show
    // that the old value was kept.
    pkg.desc = keep;
    // Every setting but PKG_NAME has the wrong kind. PKG_DEPS is an array in square brackets and
    // PKG_CONFS a single group in braces, and only a list in round brackets is taken.
    ASSERT_EQ(read_manifest(R"(
        PKG_VER = 1;
        PKG_DESC = 5;
        PKG_MAINT = ( "x" );
        PKG_NAME = "n";
        PKG_DEPS = [ "a", "b" ];
        PKG_CONFS = { PKG_NAME = "c"; PKG_VER = "1.0.0"; };
    )", pkg), 0);
    EXPECT_EQ(pkg.version.major, 1);
    // Minor is the telling number: had PKG_VER = 1 been read as a version, the 4 from the first
    // manifest would be gone.
    EXPECT_EQ(pkg.version.minor, 4);
    EXPECT_EQ(pkg.desc, keep);
    EXPECT_EQ(pkg.maint, nullptr);
    EXPECT_STREQ(pkg.name, "n");
    EXPECT_EQ(pkg.deps, nullptr);
    EXPECT_EQ(pkg.confs, nullptr);
    EXPECT_NE(show(pkg).find("Dependencies: (none)\nConflicting packages: (none)\n"),
              std::string::npos);
    // The array is on the stack, so the pointer must be cleared before TearDown releases the
    // record.
    pkg.desc = nullptr;
}

TEST_F(Manifest, ListElements)
{
    ASSERT_EQ(read_manifest(R"(
        PKG_DEPS = ( { PKG_NAME = "nover"; },
                     { PKG_NAME = "pre"; PKG_VER = "1.2.3-b-2"; EXTRA = "x"; } );
        PKG_CONFS = ( { PKG_NAME = "first"; PKG_VER = "3"; },
                      { PKG_VER = "1.0.0"; },
                      { PKG_NAME = "after"; PKG_VER = "1.0.0"; } );
    )", pkg), 0);
    ASSERT_NE(pkg.deps, nullptr);
    // A missing version does not end the list: the element stays, with 0.0.0 and no prerelease.
    EXPECT_STREQ(pkg.deps[0].name, "nover");
    EXPECT_EQ(pkg.deps[0].version.major, 0);
    EXPECT_EQ(pkg.deps[0].version.minor, 0);
    EXPECT_EQ(pkg.deps[0].version.patch, 0);
    EXPECT_EQ(pkg.deps[0].version.prerelease, nullptr);
    // Only the first dash separates, so "1.2.3-b-2" gives "b-2". The unknown setting EXTRA is
    // ignored.
    EXPECT_STREQ(pkg.deps[1].version.prerelease, "b-2");
    EXPECT_EQ(pkg.deps[2].name, nullptr);

    // The element without a name ends the list; what follows is dropped.
    ASSERT_NE(pkg.confs, nullptr);
    EXPECT_STREQ(pkg.confs[0].name, "first");
    EXPECT_EQ(pkg.confs[0].version.major, 3);
    EXPECT_EQ(pkg.confs[1].name, nullptr);
    // The nameless element had version 1.0.0; none of it may remain in the terminator.
    EXPECT_EQ(pkg.confs[1].version.major, 0);
    EXPECT_EQ(pkg.confs[1].version.prerelease, nullptr);
}

TEST_F(Manifest, ElementsThatAreNotNamedGroupsEndTheList)
{
    // Each text parses, so the result is 0 and the list is never null. In the third case "a" is
    // kept, the nested list ends the reading, and "c" is dropped. In the last, the name lies one
    // group too deep to count.
    struct {
        const char *text;
        const char *first; // nullptr: the list holds only the terminator
    } cases[] = {
        {"PKG_DEPS = ( \"libfoo\" );", nullptr},
        {"PKG_DEPS = ( { PKG_NAME = 7; } );", nullptr},
        {"PKG_DEPS = ( { PKG_NAME = \"a\"; }, ( \"b\" ), { PKG_NAME = \"c\"; } );", "a"},
        {"PKG_DEPS = ( { PKG_NAME = \"a\"; }, [ 1 ] );", "a"},
        {"PKG_DEPS = ( { inner = { PKG_NAME = \"deep\"; }; } );", nullptr},
    };
    for (auto &c : cases) {
        // A fresh record for each case, released in the loop because the fixture only releases its
        // own.
        zv_pkg one{};
        ASSERT_EQ(read_manifest(c.text, one), 0) << c.text;
        ASSERT_NE(one.deps, nullptr) << c.text;
        if (c.first) {
            EXPECT_STREQ(one.deps[0].name, c.first) << c.text;
            EXPECT_EQ(one.deps[1].name, nullptr) << c.text;
        } else {
            EXPECT_EQ(one.deps[0].name, nullptr) << c.text;
        }
        zv_free_pkg(&one);
    }
}

TEST_F(Manifest, OnlyTopLevelSettingsAreRead)
{
    // The same names occur inside a group and inside a list, before and after the outer name, so a
    // search by name at any depth would pick up "inner".
    ASSERT_EQ(read_manifest(R"(
        meta = { PKG_NAME = "inner"; PKG_REPO = "inner"; };
        PKG_NAME = "outer";
        more = ( { PKG_DESC = "inner"; } );
    )", pkg), 0);
    EXPECT_STREQ(pkg.name, "outer");
    EXPECT_EQ(pkg.repo, nullptr);
    EXPECT_EQ(pkg.desc, nullptr);

    zv_pkg nested_only{};
    ASSERT_EQ(read_manifest("meta = { PKG_NAME = \"inner\"; };", nested_only), 0);
    // Nothing was stored, so this record needs no release.
    EXPECT_TRUE(is_zeroed(nested_only));
}

TEST_F(Manifest, UnreadableFilesLeaveTheRecordUnchanged)
{
    // The name precedes the line without a value, yet it must not reach the record: a file counts
    // as a whole or not at all.
    EXPECT_EQ(read_manifest("PKG_NAME = \"hello\"\nPKG_REPO = ;\n", pkg), 2);
    EXPECT_TRUE(is_zeroed(pkg));
    // The same setting twice is refused; neither value wins.
    EXPECT_EQ(read_manifest("PKG_NAME = \"a\";\nPKG_NAME = \"b\";\n", pkg), 2);
    EXPECT_TRUE(is_zeroed(pkg));

    // Starting from a filled record shows that a failure does not clear it either. It borrows the
    // pointers of the global null package, so it is not released here.
    zv_pkg prefilled = empty;
    zvtest::write_file(kManifest, "PKG_NAME = \"hello\";\n{");
    EXPECT_EQ(zv_zvpm2zvpkg(kManifest, &prefilled), 2);
    EXPECT_EQ(std::memcmp(&prefilled, &empty, sizeof empty), 0);

    // These paths bypass read_manifest, which would write a file first. A missing file and a
    // directory both give 2, without any message.
    auto out = zvtest::capture([&] {
        EXPECT_EQ(zv_zvpm2zvpkg("/tmp/no-such-manifest.cfg", &pkg), 2);
        zvtest::mkdirs("/tmp/a-directory");
        EXPECT_EQ(zv_zvpm2zvpkg("/tmp/a-directory", &pkg), 2);
    });
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_TRUE(is_zeroed(pkg));

    // An empty file is a valid manifest that sets nothing.
    EXPECT_EQ(read_manifest("", pkg), 0);
    EXPECT_TRUE(is_zeroed(pkg));
}

TEST_F(Manifest, IncludeDirectivesAreRefused)
{
    // A manifest from an archive must not make the reader open host files.
    zvtest::write_file("/tmp/other.cfg", "PKG_NAME = \"from-host\";\n");
    // The named file exists and holds a valid setting, so the 2 comes from the directive and not
    // from a failed open.
    EXPECT_EQ(read_manifest("@include \"/tmp/other.cfg\"\n", pkg), 2);
    EXPECT_TRUE(is_zeroed(pkg));
    // Makes the relative name in the next manifest point at the existing file.
    ASSERT_EQ(::chdir("/tmp"), 0);
    // The valid PKG_REPO ahead of the directive is not kept either, as the last check shows.
    EXPECT_EQ(read_manifest("PKG_REPO = \"core\";\n@include \"other.cfg\"\n", pkg), 2);
    EXPECT_EQ(read_manifest("@include \"/tmp/../tmp/other.cfg\"\n", pkg), 2);
    EXPECT_TRUE(is_zeroed(pkg));
}
