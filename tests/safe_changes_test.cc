// Safe changes with zvpkg and zvsys: file conflicts, dependents,
// dependency versions, downgrades and the dry run. Each rule is a table of
// command lines run on a fresh /zarvane; a refusal must leave every istore
// exactly as it was (names, link targets and file contents).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "domain/semver_order.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

// Compares against the text that strip_escapes() returns, so the expected parts in the tables are
// written without terminal escapes. The match is on any substring: an empty part matches every
// text.
bool contains(const std::string &text, const std::string &part)
{
    return strip_escapes(text).find(part) != std::string::npos;
}

// A macro, not a function, so that a failure is reported at the line of the caller. The text
// expression is evaluated again to build the failure message; when it is a call such as
// run_tool(), a failing check runs the tool a second time.
#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing \"" << (part) << "\" in:\n" << (text)
#define EXPECT_LACKS(text, part) EXPECT_FALSE(contains(text, part)) << "unexpected \"" << (part) << "\" in:\n" << (text)

// Everything below /zarvane: names, link targets and file contents. The
// lock files and the parents of stages that a first transaction leaves
// are left out unless `all`.
std::vector<std::string> snapshot(bool all = true)
{
    // The result is a flat list in the order tree() gives: an entry, followed by its content if it
    // is a regular file. Two snapshots compare equal only if names, link targets, contents and
    // order all agree, and only if both were taken with the same value of `all`.
    std::vector<std::string> out;
    for (const std::string &entry : tree("/zarvane")) {
        bool transaction_dir = false;
        // Entries are relative to /zarvane, and the comparison is on the prefix alone. The slash
        // at the end keeps a sibling such as usr/lockfile from matching usr/lock/.
        for (const char *dir : {"usr/lock/", "usr/stage/", "sys/stage/", "usr/old/", "sys/old/"})
            transaction_dir = transaction_dir || entry.rfind(dir, 0) == 0;
        if (transaction_dir && !all)
            continue;
        out.push_back(entry);
        const std::string full = "/zarvane/" + entry;
        // tree() marks a directory with a slash at its end and a link with " -> " and its target.
        // What has neither is read as a file, so a changed byte in it shows up even when its name
        // stays the same.
        if (entry.back() != '/' && entry.find(" -> ") == std::string::npos)
            out.push_back(read_file(full));
    }
    return out;
}

// Writes one relation list of a package description. With PKG_DEPS and {libonig, 7.0.0} it gives:
// PKG_DEPS = ( { PKG_NAME = "libonig"; PKG_VER = "7.0.0"; } ); and a newline. An empty list gives
// no line at all, not an empty pair of parentheses. Names and versions are put in unescaped, so
// they must not hold a quote.
std::string relations(const char *key, const std::vector<std::pair<std::string, std::string>> &list)
{
    if (list.empty())
        return "";
    std::string text = std::string(key) + " = (";
    for (size_t i = 0; i < list.size(); ++i)
        text += std::string(i ? ", " : " ") + "{ PKG_NAME = \"" + list[i].first + "\"; PKG_VER = \"" +
                list[i].second + "\"; }";
    return text + " );\n";
}

// One step of a case: a tool and its arguments ("sys" runs zvsys, "usr"
// zvpkg for uid 1000).
struct Step {
    // Only "sys" is tested for; any other value runs zvpkg.
    std::string tool;
    // An archive is written as its stem, such as tree-2.1.0, which step() turns into a path.
    // Options and bare package names go through as they are.
    std::vector<std::string> args;
};

// The tables fill this by position, so a new field belongs at the end and needs a default value,
// as `absent` has; otherwise the existing rows shift or have to be extended.
struct Case {
    const char *name;
    std::vector<Step> setup;     // each must succeed
    Step run;
    // Besides being the expected exit status, a value other than 0 makes run_table() demand that
    // the istores are unchanged.
    int status;
    // Looked for in standard output and standard error together, so a row does not say which of
    // the two a message comes on.
    std::vector<std::string> messages;  // parts of the output
    // What zvquery -l lists afterwards for uid 1000 and for the system;
    // for a refusal (status 1) the whole of /zarvane must be unchanged.
    std::string user_after;
    // Compared with the whole listing, so an empty string means that nothing is merged there. The
    // listing shows a version without its prerelease: after merging libonig 7.0.0-rc1 the rows
    // expect "demo/libonig 7.0.0".
    std::string system_after;
    std::vector<std::string> absent = {};  // parts the output must not hold
};

// Fixture with a set of small archives in /tmp/pkgs whose files, dependencies and conflicts are
// chosen to clash with one another. SetUp() builds the archives only; a test gets its clean
// /zarvane from fresh_root(), either directly or through run_table().
class SafeChanges : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        std::vector<PackageSource::File> tree_files{{"usr/bin/tree", "tree\n", 0755}};
        // With usr/bin/tree this makes twelve paths, f01 to f11 and the program. The conflict
        // message names ten of them and counts the rest, hence "and 2 more" in FileConflicts;
        // changing the number of files changes that text. The zero in front keeps f02 before f10
        // in name order.
        for (int i = 1; i <= 11; ++i)
            tree_files.push_back({"usr/share/tree/f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "x"});
        build("tree", "2.1.0", {}, {}, tree_files);
        build("tree", "2.0.0", {}, {}, tree_files);
        build("tree", "2.2.0", {}, {}, tree_files);
        // Another name with the same files as tree, so the two collide on all twelve paths.
        build("faketree", "1.0.0", {}, {}, tree_files);
        // Has usr/bin/tree as a directory, where the package tree has a file of that name.
        build("bindir", "1.0.0", {}, {}, {{"usr/bin/tree/inside", "x"}});
        build("libonig", "6.9.8", {}, {}, {{"usr/lib/libonig.so.5", "6.9.8"}});
        build("libonig", "7.0.0", {}, {}, {{"usr/lib/libonig.so.5", "7.0.0"}});
        // Differs from the release in its prerelease and in the content of its file, while the
        // version directory in the istore has the same name for both.
        build("libonig", "7.0.0-rc1", {}, {}, {{"usr/lib/libonig.so.5", "rc1"}});
        build("jq", "1.0.0", {{"libonig", "7.0.0"}}, {}, {{"usr/bin/jq", "jq", 0755}});
        // The conflict is declared with version 1.0.0, and the cases expect it to apply to libonig
        // 6.9.8 and 7.0.0. In the same way hater, below, declares jq 0.0.0 and is expected to keep
        // out jq 1.0.0.
        build("rival", "1.0.0", {}, {{"libonig", "1.0.0"}}, {{"usr/bin/rival", "r"}});
        build("hater", "1.0.0", {}, {{"jq", "0.0.0"}}, {{"usr/bin/hater", "h"}});
    }

    // Returns void because ASSERT_EQ leaves the function with a plain return. A failure here is
    // fatal for the test: googletest does not run the test body after a fatal failure in SetUp().
    void build(const std::string &name, const std::string &version,
               const std::vector<std::pair<std::string, std::string>> &deps,
               const std::vector<std::pair<std::string, std::string>> &confs,
               const std::vector<PackageSource::File> &files)
    {
        PackageSource src{name, version, "demo",
                          relations("PKG_DEPS", deps) + relations("PKG_CONFS", confs), files};
        ToolRun run = run_tool("zvpack", {write_package_source(src), "-o", "/tmp/pkgs"});
        ASSERT_EQ(run.status, 0) << run;
    }

    static std::string pkg(const std::string &stem) { return "/tmp/pkgs/" + stem + ".tar.gz"; }

    static ToolRun step(const Step &s, const ToolOptions &options = {})
    {
        std::vector<std::string> args;
        // A dash that is not at the start marks an archive stem: "tree-2.1.0" becomes
        // /tmp/pkgs/tree-2.1.0.tar.gz, while "tree", "-x" and "--nodeps" stay as they are. For
        // this reason a package whose own name has a dash could not be named for -x in a table.
        for (const std::string &a : s.args)
            args.push_back(a.find('-') != std::string::npos && a[0] != '-' ? pkg(a) : a);
        return run_tool(s.tool == "sys" ? "zvsys" : "zvpkg", args, options);
    }

    static void fresh_root()
    {
        // Goes through a shell because the star has to be expanded. It empties /zarvane but keeps
        // the directory itself; the istore of uid 1000 is then made anew, since zvpkg steps work
        // on it.
        ASSERT_EQ(run_program("/bin/sh", "sh", {"-c", "rm -rf /zarvane/*"}).status, 0);
        ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    }

    // Returns the standard output of zvquery unchanged, with one "repository/name version" line
    // for a package, which is the form of user_after and system_after.
    static std::string listed(bool system)
    {
        ToolOptions root;
        root.env = {};
        return run_tool("zvquery", system ? std::vector<std::string>{"-s", "-l"}
                                          : std::vector<std::string>{"-u", "1000", "-l"},
                        root)
            .out;
    }

    // Starts a row from a fresh root, so rows do not depend on one another or on their order.
    // Nothing is cleaned up after the last row, and FileConflicts and VersionsAndDowngrades rely
    // on that to look at what it left. A failed setup step ends the whole table, while a failed
    // expectation lets the next rows run.
    static void run_table(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            fresh_root();
            for (const Step &s : c.setup) {
                ToolRun setup = step(s);
                ASSERT_EQ(setup.status, 0) << setup;
            }
            // The arguments themselves tell whether the row is a dry run, which is held to the
            // stricter comparison below.
            bool dry = false;
            for (const std::string &a : c.run.args)
                dry = dry || a == "-n" || a == "--dry-run";
            // Has to come after the setup and before the run. For a real run the lock, stage and
            // old directories are left out, because even a refused change may create them when it
            // is the first one; a dry run may not, so there they count.
            std::vector<std::string> before = snapshot(dry);
            ToolRun run = step(c.run);
            EXPECT_EQ(run.status, c.status) << run;
            // Refusals and warnings come on standard error, the plan and
            // the results on standard output.
            const std::string both = run.out + run.err;
            for (const std::string &part : c.messages)
                EXPECT_HAS(both, part);
            for (const std::string &part : c.absent)
                EXPECT_LACKS(both, part);
            // A dry run changes nothing at all, a refusal nothing of the
            // istores.
            if (c.status != 0 || dry) {
                // Must pass the same flag as the snapshot taken before, or the two lists would
                // differ by the transaction directories alone.
                EXPECT_EQ(snapshot(dry), before);
            }
            EXPECT_EQ(listed(false), c.user_after);
            EXPECT_EQ(listed(true), c.system_after);
            // Checked after successes and refusals alike: no run may leave the stage of uid 1000
            // behind.
            EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
        }
    }
};

const Step kMergeTree{"usr", {"-f", "tree-2.1.0"}};
const std::string kTreeMerged = "demo/tree 2.1.0\n";

// ------------------------------------------------------------------------

TEST(VersionOrder, SemVerPrecedence)
{
    // Each version is below the next one.
    const char *ascending[] = {"1.0.0-0",      "1.0.0-2",      "1.0.0-10",    "1.0.0-alpha",
                               "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",       "1.0.1",
                               "1.2.0",        "1.10.0",       "2.0.0",       "2147483647.0.0"};
    // Neighbours are compared both ways round, so a result with the wrong sign in one direction is
    // caught too. The list holds pairs that plain text order gets wrong, such as 1.0.0-2 before
    // 1.0.0-10 and 1.2.0 before 1.10.0, and has numeric identifiers below alphabetic ones and a
    // prerelease below its release.
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        zv::SemVer low = zv::SemVer::parse(ascending[i]), high = zv::SemVer::parse(ascending[i + 1]);
        EXPECT_LT(zv::compare_versions(low, high), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(zv::compare_versions(high, low), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata takes no part; a huge numeric identifier does not overflow.
    EXPECT_EQ(zv::compare_versions(zv::SemVer::parse("1.0.0-rc.1+b7"), zv::SemVer::parse("1.0.0-rc.1")), 0);
    // The identifiers have 20 and 21 digits, and neither fits in 64 bits. Comparing them as text
    // would fail as well, since "9" sorts after "1"; the longer number has to win by its length.
    EXPECT_LT(zv::compare_versions(zv::SemVer::parse("1.0.0-99999999999999999999"),
                                   zv::SemVer::parse("1.0.0-100000000000000000000")),
              0);
    // The prerelease is no part of the directory name, so 7.0.0-rc1 and 7.0.0 cannot lie side by
    // side in one istore. The full version still has to come back from text(), as the ordering and
    // the messages depend on it.
    EXPECT_TRUE(zv::same_version_dir(zv::SemVer::parse("7.0.0-rc1"), zv::SemVer::parse("7.0.0")));
    EXPECT_EQ(zv::version_dir_name("x", zv::SemVer::parse("7.0.0-rc1")), "x-7.0.0");
    EXPECT_EQ(zv::SemVer::parse("7.0.0-rc1").text(), "7.0.0-rc1");
    // A null result means that the prerelease is acceptable. A lone "0" is allowed although "01"
    // below is not, and a build part after a plus sign may be included.
    for (const char *good : {"rc1", "alpha.1", "x-y.0", "rc.1+build.5", "0"})
        EXPECT_EQ(zv::prerelease_problem(good), nullptr) << good;
    // Covers empty identifiers (between dots, at the end, after the plus sign), a number with a
    // leading zero, and characters outside the allowed set. The slash matters because zvpack puts
    // the prerelease into a file name.
    for (const char *bad : {"", "rc..1", "rc.", "../x", "a/b", "01", "rc 1", "rc+", "rc+a..b", "\n"})
        EXPECT_NE(zv::prerelease_problem(bad), nullptr) << bad;
}

// Conflicts are judged on the published paths, that is without the leading usr/, and within one
// istore. The rows show the two exceptions: an update does not collide with the version it
// replaces, and the same path may be published by the system istore and by a user's.
TEST_F(SafeChanges, FileConflicts)
{
    run_table({
        {"a path another merged package publishes",
         {kMergeTree},
         {"usr", {"-f", "faketree-1.0.0"}},
         1,
         {"Cannot merge demo/faketree 1.0.0: demo/tree, merged in the istore of uid 1000, publishes "
          "the same paths: bin/tree, share/tree/f01, share/tree/f02, share/tree/f03, share/tree/f04, "
          "share/tree/f05, share/tree/f06, share/tree/f07, share/tree/f08, share/tree/f09 and 2 "
          "more; remove demo/tree first",
          "Nothing was changed in the istore of uid 1000"},
         kTreeMerged,
         ""},
        {"two packages of one command line",
         {},
         {"usr", {"-f", "tree-2.1.0", "faketree-1.0.0"}},
         1,
         {"Cannot merge demo/faketree 1.0.0: demo/tree on the same command line publishes the same "
          "paths: bin/tree,"},
         "",
         ""},
        {"a file where another package has a directory",
         {kMergeTree},
         {"usr", {"-f", "bindir-1.0.0"}},
         1,
         {"Cannot merge demo/bindir 1.0.0: bin/tree is a file in demo/tree and a directory in "
          "demo/bindir; the links tree cannot hold both; remove demo/tree first"},
         kTreeMerged,
         ""},
        {"an update takes the paths of the version it replaces",
         {kMergeTree},
         {"usr", {"-u", "tree-2.2.0"}},
         0,
         {"Updated demo/tree from 2.1.0 to 2.2.0 in the istore of uid 1000"},
         "demo/tree 2.2.0\n",
         ""},
        {"another istore's paths are its own",
         {{"sys", {"-f", "tree-2.1.0"}}},
         {"usr", {"-f", "faketree-1.0.0"}},
         0,
         {"Merged demo/faketree 1.0.0"},
         "demo/faketree 1.0.0\n",
         kTreeMerged},
        {"the system istore refuses the same",
         {{"sys", {"-f", "tree-2.1.0"}}},
         {"sys", {"-f", "faketree-1.0.0"}},
         1,
         {"demo/tree, merged in the system istore, publishes the same paths"},
         "",
         kTreeMerged},
    });
    // The link stays the first package's.
    EXPECT_EQ(link_target("/zarvane/sys/links/bin/tree"),
              "/zarvane/sys/store/demo/tree/tree-2.1.0/usr/bin/tree");
}

// A dependency names the lowest version that will do. For zvpkg it can be met by the user's
// istore, the system istore or the same command line in any order (jq is given before libonig in
// one row); zvsys looks at the system istore alone. The prerelease row is refused because
// 7.0.0-rc1 is below 7.0.0, although the listing shows it as 7.0.0.
TEST_F(SafeChanges, DependencyVersionsAndConflicts)
{
    const Step onig698{"usr", {"-f", "libonig-6.9.8"}};
    run_table({
        {"nothing of the name",
         {},
         {"usr", {"-f", "jq-1.0.0"}},
         1,
         {"Cannot merge demo/jq 1.0.0: it depends on libonig 7.0.0, which is merged neither in the "
          "istore of uid 1000 nor in the system istore; merge or update libonig first or on the "
          "same command line, or use --nodeps"},
         "",
         ""},
        {"too old",
         {onig698},
         {"usr", {"-f", "jq-1.0.0"}},
         1,
         {"Cannot merge demo/jq 1.0.0: it depends on libonig 7.0.0 or later, and only "
          "demo/libonig 6.9.8 (the istore of uid 1000) is there"},
         "demo/libonig 6.9.8\n",
         ""},
        {"a prerelease is below its release",
         {{"usr", {"-f", "libonig-7.0.0-rc1"}}},
         {"usr", {"-f", "jq-1.0.0"}},
         1,
         {"only demo/libonig 7.0.0-rc1 (the istore of uid 1000) is there"},
         "demo/libonig 7.0.0\n",
         ""},
        {"met by the system istore",
         {{"sys", {"-f", "libonig-7.0.0"}}},
         {"usr", {"-f", "jq-1.0.0"}},
         0,
         {"Merged demo/jq 1.0.0"},
         "demo/jq 1.0.0\n",
         "demo/libonig 7.0.0\n",
         {"[!]"}},
        {"met by the same command line",
         {},
         {"usr", {"-f", "jq-1.0.0", "libonig-7.0.0"}},
         0,
         {"Merged demo/jq 1.0.0", "Merged demo/libonig 7.0.0"},
         "demo/jq 1.0.0\ndemo/libonig 7.0.0\n",
         "",
         {"[!]"}},
        {"--nodeps goes on and says so",
         {onig698},
         {"usr", {"--nodeps", "-f", "jq-1.0.0"}},
         0,
         {"[!] demo/jq 1.0.0 depends on libonig 7.0.0 or later, and only demo/libonig 6.9.8 (the "
          "istore of uid 1000) is there; --nodeps leaves it unmet"},
         "demo/jq 1.0.0\ndemo/libonig 6.9.8\n",
         ""},
        {"the system istore alone for zvsys",
         {{"sys", {"-f", "libonig-6.9.8"}}},
         {"sys", {"-f", "jq-1.0.0"}},
         1,
         {"Cannot merge demo/jq 1.0.0: it depends on libonig 7.0.0 or later, and only "
          "demo/libonig 6.9.8 (the system istore) is there"},
         "",
         "demo/libonig 6.9.8\n"},
        {"the new package's conflict",
         {onig698},
         {"usr", {"-f", "rival-1.0.0"}},
         1,
         {"Cannot merge demo/rival 1.0.0: it conflicts with libonig, which is merged in the istore "
          "of uid 1000; remove demo/libonig first"},
         "demo/libonig 6.9.8\n",
         ""},
        {"a merged package's conflict, from its record",
         {{"usr", {"-f", "hater-1.0.0"}}, {"usr", {"-f", "libonig-7.0.0"}}},
         {"usr", {"-f", "jq-1.0.0"}},
         1,
         {"Cannot merge demo/jq 1.0.0: demo/hater, merged in the istore of uid 1000, conflicts "
          "with it; remove demo/hater first"},
         "demo/hater 1.0.0\ndemo/libonig 7.0.0\n",
         ""},
        {"a conflict on the same command line",
         {},
         {"usr", {"-f", "libonig-7.0.0", "rival-1.0.0"}},
         1,
         {"Cannot merge demo/rival 1.0.0: it conflicts with demo/libonig 7.0.0, which the same "
          "command line merges"},
         "",
         ""},
    });
}

// What counts is whether the dependency is still met after the change, not whether the package
// goes away. So a downgrade from 7.0.0 to 6.9.8 is refused like a removal, and a removal passes
// when the system istore still has 7.0.0. Across istores the rule is weaker: a user's dependent
// only gives zvsys a warning.
TEST_F(SafeChanges, Dependents)
{
    const Step both{"usr", {"-f", "libonig-7.0.0", "jq-1.0.0"}};
    run_table({
        {"a dependent in the same istore",
         {both},
         {"usr", {"-x", "libonig"}},
         1,
         {"Cannot remove demo/libonig 7.0.0: demo/jq (which needs libonig 7.0.0) in the istore of "
          "uid 1000 depends on it; remove them on the same command line too, or use --nodeps"},
         "demo/jq 1.0.0\ndemo/libonig 7.0.0\n",
         ""},
        {"removed together",
         {both},
         {"usr", {"-x", "libonig", "jq"}},
         0,
         {"Removed demo/libonig 7.0.0", "Removed demo/jq 1.0.0"},
         "",
         ""},
        {"--nodeps says what it leaves unmet",
         {both},
         {"usr", {"--nodeps", "-x", "libonig"}},
         0,
         {"[!] Removing demo/libonig 7.0.0 leaves demo/jq in the istore of uid 1000 without "
          "libonig 7.0.0",
          "Removed demo/libonig 7.0.0"},
         "demo/jq 1.0.0\n",
         ""},
        {"still met by the system istore",
         {{"sys", {"-f", "libonig-7.0.0"}}, both},
         {"usr", {"-x", "libonig"}},
         0,
         {"Removed demo/libonig 7.0.0"},
         "demo/jq 1.0.0\n",
         "demo/libonig 7.0.0\n",
         {"[!]"}},
        {"a downgrade below what a dependent needs",
         {both},
         {"usr", {"--downgrade", "-u", "libonig-6.9.8"}},
         1,
         {"Cannot update to demo/libonig 6.9.8: demo/jq (which needs libonig 7.0.0) in the istore "
          "of uid 1000 depends on it"},
         "demo/jq 1.0.0\ndemo/libonig 7.0.0\n",
         ""},
        {"a user's dependent warns zvsys and does not block it",
         {{"sys", {"-f", "libonig-7.0.0"}}, {"usr", {"-f", "jq-1.0.0"}}},
         {"sys", {"-x", "libonig"}},
         0,
         {"[!] demo/jq of uid 1000 depends on libonig 7.0.0, which removing demo/libonig 7.0.0 "
          "leaves unmet",
          "Removed demo/libonig 7.0.0 from the system istore"},
         "demo/jq 1.0.0\n",
         ""},
        {"a user with the package of their own is not warned about",
         {{"sys", {"-f", "libonig-7.0.0"}}, both},
         {"sys", {"-x", "libonig"}},
         0,
         {"Removed demo/libonig 7.0.0 from the system istore"},
         "demo/jq 1.0.0\ndemo/libonig 7.0.0\n",
         "",
         {"[!]"}},
    });
}

// A user's record is untrusted input to zvsys: one that is not a regular
// file, or is damaged, is a warning, and zvsys neither blocks nor refuses.
TEST_F(SafeChanges, ZvsysReadsUserRecordsAsUntrustedInput)
{
    fresh_root();
    // The system's libonig 7.0.0 comes first because jq needs it to be merged. The user's libonig
    // 6.9.8 comes last, as it would not meet that dependency.
    ASSERT_EQ(step({"sys", {"-f", "libonig-7.0.0"}}).status, 0);
    ASSERT_EQ(step({"usr", {"-f", "jq-1.0.0"}}).status, 0);
    ASSERT_EQ(step({"usr", {"-f", "tree-2.1.0"}}).status, 0);
    ASSERT_EQ(step({"usr", {"-f", "libonig-6.9.8"}}).status, 0);
    const std::string repo = "/zarvane/usr/store/1000/demo/";
    ASSERT_EQ(::unlink((repo + "jq-1.0.0::record").c_str()), 0);
    // Opening a FIFO for reading normally blocks until there is a writer, and here there never is
    // one. A reader that does not look at the file type would hang.
    ASSERT_EQ(::mkfifo((repo + "jq-1.0.0::record").c_str(), 0600), 0);
    write_file(repo + "tree-2.1.0::record", "not a record\n");
    // A link to a well-formed record of the same package is not followed.
    ASSERT_EQ(::unlink((repo + "libonig-6.9.8::record").c_str()), 0);
    // The target is a good record of the same name, so following the link would give no error. The
    // warning expected below therefore shows that the link itself was rejected.
    ASSERT_EQ(::symlink("/zarvane/sys/store/demo/libonig-7.0.0::record",
                        (repo + "libonig-6.9.8::record").c_str()),
              0);
    ToolOptions limited;
    // Bounds the run in case the FIFO does block the tool.
    limited.timeout = 20;
    // A dry run, so the damaged records and the system's libonig are still in place for the second
    // part of the test.
    ToolRun run = step({"sys", {"-n", "-x", "libonig"}}, limited);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.err, "[!] The record of demo/jq in the istore of uid 1000 cannot be read: it "
                        "counts as having no dependencies and no conflicts");
    EXPECT_HAS(run.err, "[!] The record of demo/tree in the istore of uid 1000 cannot be read");
    EXPECT_HAS(run.err, "[!] The record of demo/libonig in the istore of uid 1000 cannot be read");
    EXPECT_HAS(run.out, "Would remove demo/libonig 7.0.0 from the system istore");

    // A package merged before records were kept is named, and counts as
    // having no dependencies.
    ASSERT_EQ(::unlink((repo + "tree-2.1.0::record").c_str()), 0);
    // The record of tree is now absent rather than damaged, which has a message of its own;
    // neither case stops the command.
    run = step({"usr", {"-n", "-x", "libonig"}});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.err, "[!] demo/tree in the istore of uid 1000 has no record (it was merged before "
                        "records were kept): it counts as having no dependencies and no conflicts");
}

// The prerelease takes part in the comparison: rc1 to release is an update, release to rc1 a
// downgrade that needs the option, and rc1 to rc1 is refused as current. The last row leaves
// 7.0.0-rc1 merged, and the check after the table finds it in a directory named libonig-7.0.0.
TEST_F(SafeChanges, VersionsAndDowngrades)
{
    run_table({
        {"a lower version is refused",
         {kMergeTree},
         {"usr", {"-u", "tree-2.0.0"}},
         1,
         {"Cannot update to demo/tree 2.0.0: it is older than the merged 2.1.0; use --downgrade"},
         kTreeMerged,
         ""},
        {"--downgrade installs it",
         {kMergeTree},
         {"usr", {"--downgrade", "-u", "tree-2.0.0"}},
         0,
         {"Downgraded demo/tree from 2.1.0 to 2.0.0 in the istore of uid 1000"},
         "demo/tree 2.0.0\n",
         ""},
        {"from a prerelease to its release, in one version directory",
         {{"usr", {"-f", "libonig-7.0.0-rc1"}}},
         {"usr", {"-u", "libonig-7.0.0"}},
         0,
         {"Updated demo/libonig from 7.0.0-rc1 to 7.0.0 in the istore of uid 1000"},
         "demo/libonig 7.0.0\n",
         ""},
        {"from a release to its prerelease is a downgrade",
         {{"usr", {"-f", "libonig-7.0.0"}}},
         {"usr", {"-u", "libonig-7.0.0-rc1"}},
         1,
         {"Cannot update to demo/libonig 7.0.0-rc1: it is older than the merged 7.0.0; use "
          "--downgrade"},
         "demo/libonig 7.0.0\n",
         ""},
        {"the system istore downgrades too",
         {{"sys", {"-f", "libonig-7.0.0"}}},
         {"sys", {"--downgrade", "-u", "libonig-7.0.0-rc1"}},
         0,
         {"Downgraded demo/libonig from 7.0.0 to 7.0.0-rc1 in the system istore"},
         "",
         "demo/libonig 7.0.0\n"},
        {"the same version is current",
         {{"usr", {"-f", "libonig-7.0.0-rc1"}}},
         {"usr", {"-u", "libonig-7.0.0-rc1"}},
         1,
         {"Cannot update to demo/libonig 7.0.0-rc1: that version is already current"},
         "demo/libonig 7.0.0\n",
         ""},
    });
    // One version directory, whose file and record are the release's.
    EXPECT_EQ(list_dir("/zarvane/usr/store/1000/demo/libonig"), std::vector<std::string>{"libonig-7.0.0"});
}

// Since -n or --dry-run is among the arguments, run_table() compares the whole of /zarvane here,
// with the transaction directories. The row with three bad packages expects all three refusals, so
// the checks may not stop at the first, and its `absent` part makes sure that no plan is printed.
TEST_F(SafeChanges, DryRunChangesNothing)
{
    run_table({
        {"merge",
         {},
         {"usr", {"-n", "-f", "tree-2.1.0"}},
         0,
         {"Would merge demo/tree 2.1.0 into the istore of uid 1000"},
         "",
         "",
         {"Merged"}},
        {"update",
         {kMergeTree},
         {"usr", {"--dry-run", "-u", "tree-2.2.0"}},
         0,
         {"Would update demo/tree from 2.1.0 to 2.2.0 in the istore of uid 1000"},
         kTreeMerged,
         ""},
        {"downgrade",
         {kMergeTree},
         {"usr", {"-n", "--downgrade", "-u", "tree-2.0.0"}},
         0,
         {"Would downgrade demo/tree from 2.1.0 to 2.0.0 in the istore of uid 1000"},
         kTreeMerged,
         ""},
        {"remove",
         {kMergeTree},
         {"usr", {"-n", "-x", "tree"}},
         0,
         {"Would remove demo/tree 2.1.0 from the istore of uid 1000"},
         kTreeMerged,
         ""},
        {"a refusal exits as the real run would, naming every one",
         {kMergeTree},
         {"usr", {"-n", "-f", "faketree-1.0.0", "jq-1.0.0", "tree-2.2.0"}},
         1,
         {"Cannot merge demo/faketree 1.0.0: demo/tree, merged in the istore of uid 1000",
          "Cannot merge demo/jq 1.0.0: it depends on libonig 7.0.0",
          "Cannot merge demo/tree 2.2.0: demo/tree is already merged in the istore of uid 1000",
          "Nothing would be changed in the istore of uid 1000"},
         kTreeMerged,
         "",
         {"Would merge"}},
        {"zvsys with a user's dependent",
         {{"sys", {"-f", "libonig-7.0.0"}}, {"usr", {"-f", "jq-1.0.0"}}},
         {"sys", {"-n", "-x", "libonig"}},
         0,
         {"[!] demo/jq of uid 1000 depends on libonig 7.0.0",
          "Would remove demo/libonig 7.0.0 from the system istore"},
         "demo/jq 1.0.0\n",
         "demo/libonig 7.0.0\n"},
    });
}

// No lock, no stage, no first system istore: a dry run works while another
// operation holds the lock, on an empty root, and without root.
TEST_F(SafeChanges, DryRunTakesNoLockAndNeedsNoRoot)
{
    fresh_root();
    zv_context ctx;
    // Keeps a transaction open on the istore of uid 1000 while the dry run is made. The snapshot
    // is taken after this call, so the files of the open transaction are part of the comparison.
    ASSERT_EQ(zv_init_stage_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    std::vector<std::string> before = snapshot();
    ToolRun run = step({"usr", {"-n", "-f", "tree-2.1.0"}});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(snapshot(), before);
    // Ends the open transaction; its success also shows that the dry run did not disturb it.
    EXPECT_EQ(zv_abort_transaction(&ctx), 0);

    // With the system istore gone, zvsys has to plan against nothing and must not create the
    // directory on the way.
    ASSERT_EQ(run_program("/bin/sh", "sh", {"-c", "rm -rf /zarvane/sys"}).status, 0);
    run = step({"sys", {"-n", "-f", "tree-2.1.0"}});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Would merge demo/tree 2.1.0 into the system istore");
    EXPECT_FALSE(exists("/zarvane/sys"));

    // These modes let uid 1000 pass through the directories and read the archive, so that the
    // outcome for the unprivileged run depends on the tool and not on how the sandbox made the
    // files.
    ASSERT_EQ(::chmod("/tmp", 01777), 0);
    ASSERT_EQ(::chmod("/tmp/pkgs", 0755), 0);
    ASSERT_EQ(::chmod(pkg("tree-2.1.0").c_str(), 0644), 0);
    ToolOptions user;
    user.env = {};
    user.as_uid = 1000;
    run = step({"usr", {"-n", "-f", "tree-2.1.0"}}, user);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Would merge demo/tree 2.1.0 into the istore of uid 1000");
    // The real run still needs root.
    run = step({"usr", {"-f", "tree-2.1.0"}}, user);
    EXPECT_EQ(run.status, 1) << run;
}

TEST_F(SafeChanges, OptionsAndHelp)
{
    // Calls run_tool() directly, which does not expand stems, hence pkg(). Status 2 stands for
    // wrong usage, as opposed to 1 for a refused change.
    ToolRun usage = run_tool("zvpkg", {"--downgrade", "-f", pkg("tree-2.0.0")});
    EXPECT_EQ(usage.status, 2) << usage;
    EXPECT_HAS(usage.err, "--downgrade goes with -u only");
    // zvsys has the new long options, and still no long form of the others.
    EXPECT_EQ(run_tool("zvsys", {"--merge", pkg("tree-2.0.0")}).status, 2);

    for (const char *tool : {"zvpkg", "zvsys"}) {
        std::string library;
        {
            std::string name = tool;
            // The help functions take a mutable, null-terminated argv, so the name is copied into
            // a string that lives through the call.
            std::vector<char *> argv{name.data(), nullptr};
            library = capture([&] {
                          (name == "zvpkg" ? lg_zvpkg_help : lg_zvsys_help)(1, argv.data());
                      }).out;
        }
        ToolRun help = run_tool(tool, {"-h"});
        EXPECT_EQ(help.status, 0);
        // Has to be an ASSERT: if the tool printed less than the library's text, the substr()
        // after it would throw std::out_of_range.
        ASSERT_EQ(help.out.substr(0, library.size()), library) << tool;
        std::string own = help.out.substr(library.size());
        for (const char *option : {"{-n --dry-run}", "{--nodeps}", "{--downgrade}"})
            EXPECT_HAS(own, option);
    }
    EXPECT_HAS(run_tool("zvsys", {"-h"}).out, "{-n --dry-run}\tShow what would be done");
}

// zvpack names an archive by its whole version and refuses a prerelease
// that is not one.
TEST_F(SafeChanges, PackNamesPrereleasesAndRefusesBadOnes)
{
    // Both archives exist side by side because their names carry the prerelease, unlike the
    // version directories in an istore.
    EXPECT_TRUE(exists(pkg("libonig-7.0.0-rc1")));
    EXPECT_TRUE(exists(pkg("libonig-7.0.0")));
    // With the version used as it stands in the archive name, "../../x" would lead out of the
    // output directory, so zvpack has to refuse it by the rules of prerelease_problem().
    PackageSource bad{"evil", "1.0.0-../../x", "demo", "", {}};
    ToolRun run = run_tool("zvpack", {write_package_source(bad, "/tmp/bad"), "-o", "/tmp/pkgs"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_HAS(run.err, "PKG_VER \"1.0.0-../../x\" is not a version");
}

} // namespace
