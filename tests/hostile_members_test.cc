// Hostile package members: archives whose members do not fit the package
// they claim to be (a payload under another version directory, members
// beside it, paths too long for the store, names that cannot be made).
// Each is installed twice: by zv_install_pkg, whose result code is all it
// says, and through a change, as the tools install, which must refuse it
// naming the member and the cause and leave the istore as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/results.h"
#include "support/hostile_helpers.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"
#include "zarvane_change.h"
#include "zarvane_check.h"

using namespace zvtest;
using Tree = std::vector<std::string>;

namespace {

const std::string kPrefix = "tool-1.0.0/files/";

RawMember manifest_of(const std::string &version, const std::string &path = "manifest.zvpm.cfg")
{
    return RawMember{path, AE_IFREG, 0644, manifest_text("tool", version, "core")};
}

RawMember manifest() { return manifest_of("1.0.0"); }

RawMember file(const std::string &rel, const std::string &data = "data")
{
    return RawMember{kPrefix + rel, AE_IFREG, 0644, data};
}

RawMember dir(const std::string &rel, mode_t perm = 0755)
{
    return RawMember{kPrefix + rel, AE_IFDIR, perm};
}

RawMember hardlink(const std::string &rel, const std::string &target)
{
    return RawMember{kPrefix + rel, AE_IFREG, 0644, "", "", target};
}

RawMember symlink(const std::string &rel, const std::string &target)
{
    return RawMember{kPrefix + rel, AE_IFLNK, 0777, "", target};
}

RawMember raw_file(const std::string &name) { return RawMember{name, AE_IFREG, 0644, "x"}; }

RawMember raw_dir(const std::string &name) { return RawMember{name, AE_IFDIR, 0755}; }

// What a change said when it refused a package.
struct Refusal {
    int kind = 0;
    std::string path, line;
};

class HostileMembers : public ::testing::Test {
public:
    void SetUp() override
    {
        saved_umask_ = ::umask(022);
        ctx = user_istore();
    }
    void TearDown() override { ::umask(saved_umask_); }

    // Empties the store and the links tree for the next installation.
    void clear_istore() const
    {
        ASSERT_EQ(std::system(("rm -rf " + store() + "/* " + std::string(ctx.links) + "/*").c_str()),
                  0);
    }

    std::string store() const { return ctx.store; }

    // Merges the archive through a change; the first refusal it gave, if
    // any. A refused change leaves the istore as it was.
    std::optional<Refusal> merge()
    {
        const std::vector<std::string> live{ctx.index, ctx.store, ctx.links};
        const Snapshot before = snapshot(live);
        zv_change *change = zv_change_open(ZV_SCOPE_USR, 1000, 0);
        EXPECT_NE(change, nullptr);
        zv_problem_list problems{nullptr, 0};
        int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        int rc = zv_change_add_package(change, false, fd, "pkg", &problems);
        ::close(fd);
        if (rc == ZV_CHANGE_OK)
            rc = zv_change_plan(change, &problems);
        if (rc == ZV_CHANGE_OK)
            rc = zv_change_commit(change, &problems);
        zv_change_close(change);
        std::optional<Refusal> out;
        for (size_t i = 0; i < problems.count && !out; ++i) {
            const zv_problem &p = problems.items[i];
            if (p.severity == ZV_REFUSAL)
                out = Refusal{p.kind, p.path ? p.path : "", zv_problem_line(&p)};
        }
        zv_free_problem_list(&problems);
        EXPECT_EQ(rc != ZV_CHANGE_OK, out.has_value());
        if (out) {
            EXPECT_EQ(snapshot(live), before) << out->line;
        }
        return out;
    }

    zv_context ctx{};
    const std::string archive = "/tmp/pkg.tar.gz";

private:
    mode_t saved_umask_ = 0;
};

// One archive: what zv_install_pkg returns for it, and what a change
// says (no refusal: it installs).
struct MemberCase {
    const char *id;
    std::vector<RawMember> members;
    int install_result;
    std::optional<Refusal> refusal; // kind, member path ("" for none), line
    // After an installation that succeeded: the version directory, below
    // the store.
    const char *version_dir = "core/tool/tool-1.0.0";
    Tree version_tree = {};
};

void PrintTo(const MemberCase &c, std::ostream *os) { *os << c.id; }

Refusal bad_package(const std::string &path, const std::string &why)
{
    return Refusal{ZV_PROBLEM_BAD_PACKAGE, path, "Cannot use pkg: " + why};
}

// The refusal of a member that cannot be written into the store, once the
// change installs it in its stage.
Refusal not_written(const std::string &rel, const std::string &cause)
{
    return Refusal{ZV_PROBLEM_INSTALL_FAILED, kPrefix + rel,
                   "Cannot install core/tool 1.0.0 from pkg: writing the package into the store "
                   "failed: " + kPrefix + rel + ": " + cause};
}

const std::string kLongComponent(256, 'c');

// A path below the version directory of exactly `length` bytes, ending
// in `tail`.
std::string path_of(std::size_t length, const std::string &tail)
{
    return long_path(length - tail.size() - 1) + "/" + tail;
}

// The most a member's path below the version directory may have: a
// store path is "%s/%s" of the version directory and it, in 4095 bytes.
// A change installs into the stage, whose path is longer than the live
// store's.
const std::size_t kLiveRoom = 4095 - std::string("/zarvane/usr/store/1000/core/tool/tool-1.0.0/").size();
const std::size_t kStageRoom =
    4095 - std::string("/zarvane/usr/stage/1000/store/core/tool/tool-1.0.0/").size();

const std::string kOverlongEnd = kPrefix + path_of(kLiveRoom + 1, "eeee/end");
const std::string kOverlongEnX = kPrefix + path_of(kLiveRoom + 1, "eeee/enX");

const MemberCase kMemberCases[] = {
    // The manifest and its payload disagree about the version directory.
    {"VersionWithALeadingZero",
     {manifest_of("1.07.1"), RawMember{"tool-1.07.1/files/f", AE_IFREG, 0644, "x"}},
     zv::kInstallNoManifest,
     bad_package("", "the version (PKG_VER) \"1.07.1\" is not in canonical form: "
                     "MAJOR.MINOR.PATCH are numbers without leading zeros, and this one reads "
                     "as 1.7.1")},
    {"VersionNumbersNotAllWritten",
     {manifest_of("1.2"), RawMember{"tool-1.2.0/files/f", AE_IFREG, 0644, "x"}},
     zv::kInstallNoManifest,
     bad_package("", "the version (PKG_VER) \"1.2\" is not in canonical form: MAJOR.MINOR.PATCH "
                     "are numbers without leading zeros, and this one reads as 1.2.0")},
    {"PayloadUnderAnotherVersion",
     {manifest(), RawMember{"tool-2.0.0/files/usr/bin/tool", AE_IFREG, 0644, "x"}},
     zv::kInstallStoreFailed,
     bad_package("tool-2.0.0/files/usr/bin/tool",
                 "member tool-2.0.0/files/usr/bin/tool lies outside tool-1.0.0/files/, where its "
                 "manifest puts the package's files")},
    {"MembersBesideThePayload",
     {manifest(), file("f"), raw_file("README"), raw_file("tool-1.0.0/NEWS"),
      raw_file("/tool-1.0.0/files/abs"), raw_dir("other"), raw_file("manifest.zvpm.cfg")},
     zv::kInstallStoreFailed,
     bad_package("README", "members README, tool-1.0.0/NEWS, /tool-1.0.0/files/abs and 2 more "
                           "lie outside tool-1.0.0/files/, where its manifest puts the package's "
                           "files")},
    {"PayloadDirectoryThatIsAFile",
     {manifest(), raw_file("tool-1.0.0/files")},
     zv::kInstallStoreFailed,
     bad_package("tool-1.0.0/files", "member tool-1.0.0/files lies outside tool-1.0.0/files/, "
                                     "where its manifest puts the package's files")},
    // The directories on the way to the payload, and the manifest in the
    // package directory, are no payload and no stranger.
    {"DirectoriesOnTheWayAndTheManifestBesideThem",
     {raw_dir("tool-1.0.0"), manifest_of("1.0.0", "tool-1.0.0/manifest.zvpm.cfg"),
      raw_dir("tool-1.0.0/files/"), file("f")},
     zv::kInstallOk,
     std::nullopt,
     "core/tool/tool-1.0.0",
     {"f"}},
    // As tar writes the contents of a directory given as ".".
    {"EveryMemberBelowDotSlash",
     {raw_dir("./"), manifest_of("1.0.0", "./manifest.zvpm.cfg"), raw_dir("./tool-1.0.0/"),
      raw_dir("./tool-1.0.0/files/"), RawMember{"./" + kPrefix + "bin/f", AE_IFREG, 0644, "x"},
      RawMember{"./" + kPrefix + "bin/g", AE_IFREG, 0644, "", "", "./" + kPrefix + "bin/f"}},
     zv::kInstallOk,
     std::nullopt,
     "core/tool/tool-1.0.0",
     {"bin/", "bin/f", "bin/g"}},
    // Cut at the store's bound, both would be one file ".../eeee/en".
    {"PathsLongerThanTheStoreTakes",
     {manifest(), raw_file(kOverlongEnd), raw_file(kOverlongEnX), file("f")},
     zv::kInstallStoreFailed,
     bad_package(kOverlongEnd, "the paths of members " + kOverlongEnd + " and " + kOverlongEnX +
                                   " are too long for the store (a path has at most 4095 "
                                   "bytes)")},
    // Members that cannot be made: each refusal names the member and why.
    {"NameComponentOf256Bytes",
     {manifest(), file("ok"), file("d/" + kLongComponent)},
     zv::kInstallStoreFailed,
     not_written("d/" + kLongComponent, "File name too long")},
    {"HardLinkToNoMember",
     {manifest(), file("a"), hardlink("b", kPrefix + "none")},
     zv::kInstallStoreFailed,
     not_written("b", "its target " + kPrefix + "none is no earlier regular file of the package")},
    {"HardLinkOutOfThePackage",
     {manifest(), hardlink("passwd", "/etc/passwd")},
     zv::kInstallStoreFailed,
     not_written("passwd", "its target /etc/passwd is no earlier regular file of the package")},
    {"FileNamedAsADirectory",
     {manifest(), file("d/.")},
     zv::kInstallStoreFailed,
     not_written("d/.", "the name ends in \"/.\", which names a directory, and the member is "
                        "none")},
    {"FileThenDirectoryOfTheSameName",
     {manifest(), file("x"), dir("x")},
     zv::kInstallStoreFailed,
     // The archive names a directory with a slash at its end.
     not_written("x/", "an earlier member of the same name is no directory")},
    {"DirectoryThenFileOfTheSameName",
     {manifest(), dir("x"), file("x")},
     zv::kInstallStoreFailed,
     not_written("x", "an earlier member of the same name is a directory")},
    {"SymbolicLinkThenFileOfTheSameName",
     {manifest(), symlink("x", "y"), file("x")},
     zv::kInstallStoreFailed,
     not_written("x", "an earlier member of the same name is a symbolic link")},
    {"FileBelowAFile",
     {manifest(), file("x"), file("x/y")},
     zv::kInstallStoreFailed,
     not_written("x/y", "its directory x cannot be made: Not a directory")},
    // As other tar tools take them.
    {"DirectoryWhoseParentsAreNoMembers",
     {manifest(), dir("a/b/c", 0750), file("a/b/c/f")},
     zv::kInstallOk,
     std::nullopt,
     "core/tool/tool-1.0.0",
     {"a/", "a/b/", "a/b/c/", "a/b/c/f"}},
    {"DirectoryNamedWithADotAtItsEnd",
     {manifest(), dir("d/.", 0750), file("d/./e/./f")},
     zv::kInstallOk,
     std::nullopt,
     "core/tool/tool-1.0.0",
     {"d/", "d/e/", "d/e/f"}},
    {"PrereleaseIsFree",
     {manifest_of("1.0.0-Rc.01x"), file("f")},
     zv::kInstallOk,
     std::nullopt,
     "core/tool/tool-1.0.0",
     {"f"}},
};

class MemberTable : public HostileMembers, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(MemberTable, RefusedNamingTheMemberOrInstalled)
{
    const MemberCase &c = GetParam();
    write_raw_archive(archive, c.members);
    EXPECT_EQ(zv_install_pkg(&ctx, archive.c_str()), c.install_result);
    if (c.install_result == zv::kInstallOk) {
        EXPECT_EQ(tree(store() + "/" + c.version_dir), c.version_tree);
    } else if (c.install_result == zv::kInstallNoManifest) {
        EXPECT_EQ(tree(store()), Tree{});
    }
    clear_istore();

    std::optional<Refusal> refused = merge();
    ASSERT_EQ(refused.has_value(), c.refusal.has_value()) << (refused ? refused->line : "");
    if (refused) {
        EXPECT_EQ(refused->kind, c.refusal->kind);
        EXPECT_EQ(refused->path, c.refusal->path);
        EXPECT_EQ(refused->line, c.refusal->line);
    } else {
        EXPECT_EQ(tree(store() + "/" + c.version_dir), c.version_tree);
    }
}

INSTANTIATE_TEST_SUITE_P(Install, MemberTable, ::testing::ValuesIn(kMemberCases),
                         [](const auto &param) { return std::string(param.param.id); });

// A directory member's missing parents are made as a file's are, and the
// member itself takes its own mode.
TEST_F(HostileMembers, DirectoryMemberGetsItsParentsMade)
{
    write_raw_archive(archive, {manifest(), dir("a/b/c", 0750), dir("d/.", 0711)});
    ASSERT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallOk);
    const std::string vdir = store() + "/core/tool/tool-1.0.0";
    EXPECT_EQ(mode_of(vdir + "/a"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/a/b"), 0755u);
    EXPECT_EQ(mode_of(vdir + "/a/b/c"), 0750u);
    EXPECT_EQ(mode_of(vdir + "/d"), 0711u);
}

// A store that runs out of room names the member being written and the
// system's reason.
TEST_F(HostileMembers, NoSpaceLeftNamesTheMember)
{
    write_raw_archive(archive, {manifest(), file("small"), file("big", std::string(512 * 1024, 'b'))});
    // The stage is mirrored by hard links: it shares the live trees' file
    // system, which is small.
    mount_tmpfs("/zarvane/usr", "size=256k,mode=0755");
    ctx = user_istore();
    std::optional<Refusal> refused = merge();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, ZV_PROBLEM_INSTALL_FAILED);
    EXPECT_EQ(refused->path, kPrefix + "big");
    EXPECT_EQ(refused->line, not_written("big", "No space left on device").line);
}

// The longest path that fits lands whole, by either way of installing.
TEST_F(HostileMembers, PathThatJustFitsLandsWhole)
{
    const std::string rel = path_of(kStageRoom, "last");
    write_raw_archive(archive, {manifest(), RawMember{kPrefix + rel, AE_IFREG, 0644, "whole"}});
    ASSERT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallOk);
    EXPECT_EQ(read_file(store() + "/core/tool/tool-1.0.0/" + rel), "whole");
    clear_istore();
    ASSERT_EQ(merge(), std::nullopt);
    EXPECT_EQ(read_file(store() + "/core/tool/tool-1.0.0/" + rel), "whole");
}

// A member written again after another member became a hard link to it
// replaces its name, as tar replaces an earlier member: the other name
// keeps the file it was linked to. What the record holds is then what is
// on disk, and a check right after the installation finds nothing
// changed, whichever name is written again.
TEST_F(HostileMembers, ARewrittenMemberLeavesItsHardLinkAsItWas)
{
    RawMember link{kPrefix + "b", AE_IFREG, 0644, "", "", kPrefix + "a"};
    struct Case {
        const char *again;
        std::string a, b;
    } cases[] = {{"a", "second", "first"}, {"b", "first", "second"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.again);
        write_raw_archive(archive, {manifest(), file("a", "first"), link, file(c.again, "second")});
        for (bool through_change : {false, true}) {
            if (through_change) {
                ASSERT_EQ(merge(), std::nullopt);
            } else {
                ASSERT_EQ(zv_install_pkg(&ctx, archive.c_str()), zv::kInstallOk);
            }
            const std::string vdir = store() + "/core/tool/tool-1.0.0";
            EXPECT_EQ(read_file(vdir + "/a"), c.a);
            EXPECT_EQ(read_file(vdir + "/b"), c.b);
            zv_verification found{};
            EXPECT_EQ(zv_verify_package(&ctx, "core", "tool", &found), ZV_VERIFY_INTACT)
                << (found.count ? zv_difference_line(&found.items[0]) : "");
            zv_free_verification(&found);
            clear_istore();
        }
    }
}

} // namespace
