// The change layer through its C interface, without a tool: every rule
// that judges a change (as a table of changes on fresh istores), the
// package file a handle copies, its sink, what a refusal leaves, the
// installed-set reader and the version order.
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/archive_helpers.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "zarvane.h"
#include "zarvane_change.h"

using namespace zvtest;

namespace {

// A std::string must not be built from a null pointer, and the marker lets a test tell a field
// that is null from one that is empty.
std::string text_of(const char *text) { return text ? text : "<null>"; }

// One problem as data, its texts copied out of the list.
struct Found {
    int kind;
    int severity;
    std::string package, other, path, wanted, found, line;
};

std::ostream &operator<<(std::ostream &os, const Found &f)
{
    return os << "{kind " << f.kind << " severity " << f.severity << ": " << f.line << "}";
}

// The strings of the list die with zv_free_problem_list, which run_change calls before it returns,
// so each text is copied here, the line included.
std::vector<Found> found_in(const zv_problem_list &list)
{
    std::vector<Found> out;
    for (size_t i = 0; i < list.count; ++i) {
        const zv_problem &p = list.items[i];
        out.push_back({p.kind, p.severity, text_of(p.package), text_of(p.other), text_of(p.path),
                       text_of(p.wanted), text_of(p.found), zv_problem_line(&p)});
    }
    return out;
}

// What one operand does: merge or update the file /tmp/pkgs/STEM.tar.gz,
// or remove a name.
struct Op {
    char kind; // 'f', 'u' or 'x'
    // For 'f' and 'u' the stem of a file, for 'x' the name as the caller gives it, which may be
    // malformed on purpose, such as a/b.
    std::string what;
};
// The stem need not be the package's name: alt-tool-2.0.0 holds the package tool of the repository
// alt.
std::string pkg(const std::string &stem) { return "/tmp/pkgs/" + stem + ".tar.gz"; }

struct Outcome {
    int added = ZV_CHANGE_OK; // the first result of an add that was not OK
    // Stays -1 when the plan was not reached because an add failed; committed does the same after
    // a dry run or a plan that was not OK.
    int planned = -1;
    int committed = -1;
    std::vector<Found> problems;
    std::vector<std::string> steps; // "kind repo/name version old_version"
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    os << "added " << o.added << " planned " << o.planned << " committed " << o.committed << "\n";
    for (const Found &f : o.problems)
        os << "  " << f << "\n";
    return os;
}

std::string step_text(const zv_step &s)
{
    // Indexed by the numeric value of the kind, so the texts must stay in the order of the
    // ZV_STEP_ constants, and a new kind needs an entry here. A removal has no new version and
    // reads "remove demo/tool <null> 1.0.0".
    static const char *const kinds[] = {"?", "merge", "update", "downgrade", "remove"};
    return std::string(kinds[s.kind]) + " " + s.repo + "/" + s.name + " " + text_of(s.version) +
           " " + text_of(s.old_version);
}

// Runs one change: every operand added (the first refused one ends it),
// the plan, and the commit unless it is a dry run or the plan failed.
Outcome run_change(int scope, unsigned flags, const std::vector<Op> &ops)
{
    Outcome out;
    zv_change *change = zv_change_open(scope, 1000, flags);
    EXPECT_NE(change, nullptr);
    // An ASSERT cannot be used in a function that returns a value, so the failure is noted by the
    // EXPECT and the function leaves by hand.
    if (!change)
        return out;
    zv_problem_list problems{nullptr, 0};
    for (const Op &op : ops) {
        int added;
        if (op.kind == 'x') {
            added = zv_change_add_removal(change, op.what.c_str(), &problems);
        } else {
            int fd = ::open(pkg(op.what).c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << op.what;
            // The stem doubles as the label of the file, which is why messages and steps speak of
            // "tool-1.0.0" and not of a path. The descriptor can be closed at once because the
            // handle keeps its own copy.
            added = zv_change_add_package(change, op.kind == 'u', fd, op.what.c_str(), &problems);
            ::close(fd);
        }
        if (added != ZV_CHANGE_OK) {
            out.added = added;
            break;
        }
    }
    if (out.added == ZV_CHANGE_OK) {
        out.planned = zv_change_plan(change, &problems);
        // Steps are read before the commit, and also after a refused plan, where the loop takes
        // whatever count the handle reports.
        for (size_t i = 0; i < zv_change_step_count(change); ++i) {
            zv_step step;
            EXPECT_TRUE(zv_change_step_at(change, i, &step));
            out.steps.push_back(step_text(step));
        }
        if (out.planned == ZV_CHANGE_OK && !(flags & ZV_CHANGE_DRY_RUN))
            out.committed = zv_change_commit(change, &problems);
    }
    // Ties the list to the results: it holds a refusal exactly when one of the three calls was
    // refused. A list with nothing but warnings, as under ZV_CHANGE_NODEPS, must answer false.
    EXPECT_EQ(zv_problems_refuse(&problems),
              out.added == ZV_CHANGE_REFUSED || out.planned == ZV_CHANGE_REFUSED ||
                  out.committed == ZV_CHANGE_REFUSED);
    out.problems = found_in(problems);
    zv_free_problem_list(&problems);
    // Freeing also resets the list to null and 0, so that it can be used or freed again.
    EXPECT_EQ(problems.items, nullptr);
    EXPECT_EQ(problems.count, 0u);
    zv_change_close(change);
    return out;
}

// Writes one manifest setting. PKG_DEPS with lib 2.0.0 becomes PKG_DEPS = ( { PKG_NAME = "lib";
// PKG_VER = "2.0.0"; } ); and an empty list writes no setting at all.
std::string relations(const char *key, const std::vector<std::pair<std::string, std::string>> &list)
{
    if (list.empty())
        return "";
    std::string text = std::string(key) + " = (";
    for (size_t i = 0; i < list.size(); ++i)
        text += std::string(i ? ", " : " ") + "{ PKG_NAME = \"" + list[i].first +
                "\"; PKG_VER = \"" + list[i].second + "\"; }";
    return text + " );\n";
}

// A payload entry below NAME-X.Y.Z/files/: a file, a symbolic link (data
// is its target) or a directory.
struct Entry {
    std::string path;
    std::string data = "x";
    // The defaults make {"usr/bin/needy"} a complete entry: a regular file that holds "x".
    unsigned type = AE_IFREG;
};

void write_pkg(const std::string &stem, const std::string &name, const std::string &version,
               const std::vector<Entry> &entries, const std::string &extra = "",
               const std::string &repo = "demo")
{
    // The directory in the archive carries the version without its pre-release part: 1.0.0-rc.1
    // gives NAME-1.0.0/files/. Without a hyphen find returns npos and substr keeps the whole
    // version.
    const std::string prefix = name + "-" + version.substr(0, version.find('-')) + "/files/";
    // The manifest goes in as the first member; the test of the cut archive relies on it, since
    // the manifest must survive when the end of the file is lost.
    std::vector<Member> members{file_member("manifest.zvpm.cfg",
                                            manifest_text(name, version, repo, extra))};
    for (const Entry &e : entries) {
        if (e.type == AE_IFLNK)
            members.push_back(link_member(prefix + e.path, e.data));
        else if (e.type == AE_IFDIR)
            members.push_back(dir_member(prefix + e.path));
        else
            members.push_back(file_member(prefix + e.path, e.data, 0755));
    }
    write_package(pkg(stem), members);
}

// Gives each test fresh user and system istores and a set of package files, each made to keep or
// break one rule. The files are only written here; a test merges the ones it needs.
class Change : public testing::Test {
protected:
    void SetUp() override
    {
        make_user_istore(1000);
        make_sys_istore();
        mkdirs("/tmp/pkgs");
        // The file's content is its version, so reading the published bin/tool tells which version
        // is merged.
        for (const char *v : {"0.9.0", "1.0.0", "2.0.0"})
            write_pkg(std::string("tool-") + v, "tool", v, {{"usr/bin/tool", v}});
        // Same name and version as tool-2.0.0 but from another repository, for the rule that an
        // update stays within its repository.
        write_pkg("alt-tool-2.0.0", "tool", "2.0.0", {{"usr/bin/tool"}}, "", "alt");
        std::vector<Entry> many{{"usr/bin/tool"}};
        // Eleven files and bin/tool make twelve paths. Two packages that share them all show the
        // limit of the message: ten paths are named, then "2 more".
        for (int i = 1; i <= 11; ++i)
            many.push_back({"usr/share/clash/f" + std::string(i < 10 ? "0" : "") + std::to_string(i)});
        write_pkg("clash-1.0.0", "clash", "1.0.0", many);
        write_pkg("twin-1.0.0", "twin", "1.0.0", many);
        // Needs usr/bin/tool as a directory where tool has a file, so the two cannot be published
        // together.
        write_pkg("bindir-1.0.0", "bindir", "1.0.0", {{"usr/bin/tool/inside"}});
        // The leading usr/ is dropped when a path is published, so usr/lib/libx.so of filler needs
        // a directory lib in the links tree, just where linker publishes a symbolic link lib.
        write_pkg("linker-1.0.0", "linker", "1.0.0", {{"lib", "usr/lib", AE_IFLNK}});
        write_pkg("filler-1.0.0", "filler", "1.0.0", {{"usr/lib/libx.so"}});
        for (const char *v : {"1.0.0", "2.0.0"})
            write_pkg(std::string("lib-") + v, "lib", v, {{"usr/lib/lib.so", v}});
        write_pkg("needy-1.0.0", "needy", "1.0.0", {{"usr/bin/needy"}},
                  relations("PKG_DEPS", {{"lib", "2.0.0"}}));
        // A conflict given with version 0.0.0, which the cases below meet with tool 1.0.0, from
        // either side.
        write_pkg("rival-1.0.0", "rival", "1.0.0", {{"usr/bin/rival"}},
                  relations("PKG_CONFS", {{"tool", "0.0.0"}}));
    }

    // Commits a change that has to succeed, as the starting point of a test. It returns void
    // because ASSERT_EQ needs that.
    static void merged(int scope, const std::vector<Op> &ops)
    {
        Outcome out = run_change(scope, 0, ops);
        ASSERT_EQ(out.committed, ZV_CHANGE_OK) << out;
    }
};

// What a problem must be; an empty text is not compared.
struct Expect {
    int kind;
    int severity;
    std::string package;
    // Left empty, the field is not compared; "<null>" is a real expectation, namely that the field
    // is null.
    std::string other = "";
    std::string line = ""; // a part of the line
};

struct RuleCase {
    const char *name;
    // Each pair is a change of its own in its own scope, so a case can fill the system istore
    // first and the user's afterwards.
    std::vector<std::pair<int, std::vector<Op>>> setup; // committed first, in order
    int scope;
    unsigned flags;
    std::vector<Op> ops;
    int planned;
    std::vector<Expect> problems; // all of them, in order
};

constexpr int kUsr = ZV_SCOPE_USR;
constexpr int kSys = ZV_SCOPE_SYS;

TEST_F(Change, EveryRuleJudgesTheChangeAsAWhole)
{
    // Each case names what is merged beforehand, the change, the result of its plan and its full
    // list of problems. A rule that lets a change pass has a case as well as one that stops it, so
    // loosening or tightening a rule shows up here.
    const std::vector<RuleCase> cases = {
        {"a merge of a merged name", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0, {{'f', "tool-2.0.0"}},
         ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_ALREADY_MERGED, ZV_REFUSAL, "demo/tool 2.0.0", "demo/tool",
           "Cannot merge demo/tool 2.0.0: demo/tool is already merged in the istore of uid 1000; "
           "use -u to update it"}}},
        {"an update of a name not merged", {}, kUsr, 0, {{'u', "tool-2.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_NOT_MERGED, ZV_REFUSAL, "demo/tool 2.0.0", "<null>", "use -f to merge it"}}},
        {"a removal of a name not merged", {}, kSys, 0, {{'x', "tool"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_NOT_MERGED, ZV_REFUSAL, "tool", "<null>",
           "Cannot remove tool: it is not merged in the system istore"}}},
        {"an update from another repository", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0,
         {{'u', "alt-tool-2.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_OTHER_REPOSITORY, ZV_REFUSAL, "alt/tool 2.0.0", "demo",
           "tool is merged from the repository demo, not alt"}}},
        {"an update to the merged version", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0,
         {{'u', "tool-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_SAME_VERSION, ZV_REFUSAL, "demo/tool 1.0.0"}}},
        {"an older version without ZV_CHANGE_DOWNGRADE", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0,
         {{'u', "tool-0.9.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_DOWNGRADE, ZV_REFUSAL, "demo/tool 0.9.0", "<null>",
           "it is older than the merged 1.0.0; use --downgrade"}}},
        {"an older version with it", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, ZV_CHANGE_DOWNGRADE,
         {{'u', "tool-0.9.0"}}, ZV_CHANGE_OK, {}},
        {"paths a merged package publishes", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0,
         {{'f', "clash-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_SHARED_PATHS, ZV_REFUSAL, "demo/clash 1.0.0", "demo/tool",
           "demo/tool, merged in the istore of uid 1000, publishes the same paths: bin/tool; "
           "remove demo/tool first"}}},
        {"paths of the same change, the first ten named", {}, kUsr, 0,
         {{'f', "clash-1.0.0"}, {'f', "twin-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_SHARED_PATHS, ZV_REFUSAL, "demo/twin 1.0.0", "demo/clash",
           "Cannot merge demo/twin 1.0.0: demo/clash on the same command line publishes the same "
           "paths: bin/tool, share/clash/f01, share/clash/f02, share/clash/f03, share/clash/f04, "
           "share/clash/f05, share/clash/f06, share/clash/f07, share/clash/f08, share/clash/f09 and "
           "2 more; merge one of them only (the links tree publishes a path for one package only, "
           "and every commit rebuilds it)"}}},
        {"a file where another package has a directory", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0,
         {{'f', "bindir-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_LINK_OVER_DIRECTORY, ZV_REFUSAL, "demo/bindir 1.0.0", "demo/tool",
           "bin/tool is a file in demo/tool and a directory in demo/bindir; the links tree cannot "
           "hold both"}}},
        {"a merged symbolic link where a package has a directory",
         {{kUsr, {{'f', "linker-1.0.0"}}}}, kUsr, 0, {{'f', "filler-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_LINK_OVER_DIRECTORY, ZV_REFUSAL, "demo/filler 1.0.0", "demo/linker",
           "lib is a symbolic link in demo/linker and a directory in demo/filler"}}},
        {"an update takes the paths of the version it replaces", {{kUsr, {{'f', "tool-1.0.0"}}}},
         kUsr, 0, {{'u', "tool-2.0.0"}}, ZV_CHANGE_OK, {}},
        {"a removal in the same change gives its paths up", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr,
         0, {{'x', "tool"}, {'f', "bindir-1.0.0"}}, ZV_CHANGE_OK, {}},
        {"a dependency nothing meets", {}, kUsr, 0, {{'f', "needy-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_MISSING_DEPENDENCY, ZV_REFUSAL, "demo/needy 1.0.0", "lib",
           "it depends on lib 2.0.0, which is merged neither in the istore of uid 1000 nor in the "
           "system istore; merge or update lib first"}}},
        {"a dependency met by too old a version", {{kUsr, {{'f', "lib-1.0.0"}}}}, kUsr, 0,
         {{'f', "needy-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_MISSING_DEPENDENCY, ZV_REFUSAL, "demo/needy 1.0.0", "lib",
           "depends on lib 2.0.0 or later, and only demo/lib 1.0.0 (the istore of uid 1000) is "
           "there"}}},
        {"ZV_CHANGE_NODEPS warns of it", {}, kSys, ZV_CHANGE_NODEPS, {{'f', "needy-1.0.0"}},
         ZV_CHANGE_OK,
         {{ZV_PROBLEM_MISSING_DEPENDENCY, ZV_WARNING, "demo/needy 1.0.0", "lib",
           "demo/needy 1.0.0 depends on lib 2.0.0, which is not merged in the system istore; "
           "--nodeps leaves it unmet"}}},
        {"a dependency the same change merges", {}, kUsr, 0,
         {{'f', "needy-1.0.0"}, {'f', "lib-2.0.0"}}, ZV_CHANGE_OK, {}},
        {"a user's dependency the system istore meets", {{kSys, {{'f', "lib-2.0.0"}}}}, kUsr, 0,
         {{'f', "needy-1.0.0"}}, ZV_CHANGE_OK, {}},
        {"its own conflict with a merged package", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0,
         {{'f', "rival-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_CONFLICT, ZV_REFUSAL, "demo/rival 1.0.0", "demo/tool",
           "it conflicts with tool, which is merged in the istore of uid 1000; remove demo/tool "
           "first"}}},
        {"its own conflict within the change", {}, kUsr, 0,
         {{'f', "tool-1.0.0"}, {'f', "rival-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_CONFLICT, ZV_REFUSAL, "demo/rival 1.0.0", "demo/tool 1.0.0",
           "which the same command line merges"}}},
        {"a merged package's conflict with it", {{kUsr, {{'f', "rival-1.0.0"}}}}, kUsr, 0,
         {{'f', "tool-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_CONFLICT, ZV_REFUSAL, "demo/tool 1.0.0", "demo/rival",
           "demo/rival, merged in the istore of uid 1000, conflicts with it"}}},
        {"the removal of a dependency", {{kUsr, {{'f', "lib-2.0.0"}, {'f', "needy-1.0.0"}}}}, kUsr,
         0, {{'x', "lib"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_DEPENDENTS, ZV_REFUSAL, "demo/lib 2.0.0", "demo/needy (which needs lib 2.0.0)",
           "Cannot remove demo/lib 2.0.0: demo/needy (which needs lib 2.0.0) in the istore of uid "
           "1000 depends on it"}}},
        {"ZV_CHANGE_NODEPS lets it go", {{kUsr, {{'f', "lib-2.0.0"}, {'f', "needy-1.0.0"}}}}, kUsr,
         ZV_CHANGE_NODEPS, {{'x', "lib"}}, ZV_CHANGE_OK,
         {{ZV_PROBLEM_DEPENDENTS, ZV_WARNING, "demo/lib 2.0.0", "demo/needy",
           "Removing demo/lib 2.0.0 leaves demo/needy in the istore of uid 1000 without lib "
           "2.0.0"}}},
        {"an update too old for a dependent", {{kUsr, {{'f', "lib-2.0.0"}, {'f', "needy-1.0.0"}}}},
         kUsr, ZV_CHANGE_DOWNGRADE, {{'u', "lib-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_DEPENDENTS, ZV_REFUSAL, "demo/lib 1.0.0", "", "update them first"}}},
        {"a dependent that goes too", {{kUsr, {{'f', "lib-2.0.0"}, {'f', "needy-1.0.0"}}}}, kUsr, 0,
         {{'x', "lib"}, {'x', "needy"}}, ZV_CHANGE_OK, {}},
        {"a system removal leaves a user's package without", {{kSys, {{'f', "lib-2.0.0"}}},
                                                              {kUsr, {{'f', "needy-1.0.0"}}}},
         kSys, 0, {{'x', "lib"}}, ZV_CHANGE_OK,
         {{ZV_PROBLEM_USER_DEPENDENT, ZV_WARNING, "demo/needy", "lib",
           "demo/needy of uid 1000 depends on lib 2.0.0, which removing demo/lib 2.0.0 leaves "
           "unmet"}}},
        {"every refusal of one change at once", {{kUsr, {{'f', "tool-1.0.0"}}}}, kUsr, 0,
         {{'f', "clash-1.0.0"}, {'f', "needy-1.0.0"}, {'f', "rival-1.0.0"}}, ZV_CHANGE_REFUSED,
         {{ZV_PROBLEM_SHARED_PATHS, ZV_REFUSAL, "demo/clash 1.0.0", "demo/tool"},
          {ZV_PROBLEM_MISSING_DEPENDENCY, ZV_REFUSAL, "demo/needy 1.0.0", "lib"},
          {ZV_PROBLEM_CONFLICT, ZV_REFUSAL, "demo/rival 1.0.0", "demo/tool"}}},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one sandbox, so both stores are emptied between them. Removing the
        // content and not the directory keeps the istore itself in place.
        for (const char *dir : {"/zarvane/usr/store/1000", "/zarvane/sys/store"})
            ASSERT_EQ(std::system(("rm -rf " + std::string(dir) + "/*").c_str()), 0);
        // The index and the links describe what the store held; without rebuilding both, a case
        // would still see the packages of the one before. Both scopes are reset because a case may
        // use either.
        for (int scope : {kUsr, kSys}) {
            zv_context live = live_context(scope, scope == kSys ? 0 : 1000);
            ASSERT_EQ(zv_rebuild_index(&live), 0);
            ASSERT_EQ(zv_relink_store(&live), 0);
        }
        for (const auto &[scope, ops] : c.setup)
            merged(scope, ops);
        const zv_context live = live_context(c.scope, c.scope == kSys ? 0 : 1000);
        // Taken after the setup is committed and before the change, so a difference can only come
        // from the change being judged.
        const IstoreState before = istore_state(live);

        Outcome out = run_change(c.scope, c.flags, c.ops);
        EXPECT_EQ(out.added, ZV_CHANGE_OK) << out;
        EXPECT_EQ(out.planned, c.planned) << out;
        if (c.planned == ZV_CHANGE_OK) {
            // An accepted plan must also commit, even when the list holds warnings.
            EXPECT_EQ(out.committed, ZV_CHANGE_OK) << out;
        } else {
            // A refused plan has to leave the istore exactly as the setup left it.
            EXPECT_EQ(istore_state(live), before) << describe(istore_state(live));
        }
        // Compared first and with an ASSERT, because the loop below indexes both lists by the same
        // number. It also makes an unexpected extra problem fail the case.
        ASSERT_EQ(out.problems.size(), c.problems.size()) << out;
        for (size_t i = 0; i < c.problems.size(); ++i) {
            const Expect &e = c.problems[i];
            const Found &f = out.problems[i];
            EXPECT_EQ(f.kind, e.kind) << f;
            EXPECT_EQ(f.severity, e.severity) << f;
            EXPECT_EQ(f.package, e.package) << f;
            // Some cases leave this open, such as the update too old for a dependent, where only
            // the package and a part of the line are given.
            if (!e.other.empty()) {
                EXPECT_EQ(f.other, e.other) << f;
            }
            // Searching for an empty text finds it at position 0, so a case without a line passes
            // here without a special branch.
            EXPECT_NE(f.line.find(e.line), std::string::npos) << f;
        }
    }
}

// The fields that some kinds fill beyond package and other.
TEST_F(Change, ProblemsCarryTheirPathsAndVersions)
{
    merged(kUsr, {{'f', "tool-1.0.0"}, {'f', "lib-1.0.0"}});
    // The update of tool comes last among the operands, yet its problem is expected first below:
    // the list follows the order of the rules and not that of the command line.
    Outcome out = run_change(kUsr, ZV_CHANGE_DRY_RUN,
                             {{'f', "clash-1.0.0"}, {'f', "needy-1.0.0"}, {'u', "tool-0.9.0"}});
    ASSERT_EQ(out.problems.size(), 3u) << out;
    EXPECT_EQ(out.problems[0].kind, ZV_PROBLEM_DOWNGRADE);
    // For a downgrade, found is the version that is merged now; the one asked for is part of
    // package.
    EXPECT_EQ(out.problems[0].found, "1.0.0");
    EXPECT_EQ(out.problems[1].kind, ZV_PROBLEM_SHARED_PATHS);
    EXPECT_EQ(out.problems[1].path, "bin/tool");
    EXPECT_EQ(out.problems[2].kind, ZV_PROBLEM_MISSING_DEPENDENCY);
    EXPECT_EQ(out.problems[2].wanted, "2.0.0");
    // For a dependency, wanted is the bare version required, while found names the package that
    // falls short together with the istore it is in.
    EXPECT_EQ(out.problems[2].found, "demo/lib 1.0.0 (the istore of uid 1000)");
}

TEST_F(Change, ThePlanSaysEveryStepAndTheDryRunChangesNothing)
{
    merged(kUsr, {{'f', "tool-1.0.0"}, {'f', "lib-2.0.0"}});
    const zv_context live = live_context();
    const IstoreState before = istore_state(live);
    // Downgrades are allowed here, so that a refusal below comes from the rule being shown and not
    // from the older version of tool.
    const unsigned dry = ZV_CHANGE_DRY_RUN | ZV_CHANGE_DOWNGRADE;
    Outcome out = run_change(kUsr, dry, {{'f', "needy-1.0.0"}, {'u', "tool-0.9.0"}, {'x', "lib"}});
    EXPECT_EQ(out.planned, ZV_CHANGE_REFUSED) << out; // needy needs the lib that goes
    out = run_change(kUsr, dry, {{'f', "rival-1.0.0"}, {'u', "tool-2.0.0"}, {'x', "lib"}});
    EXPECT_EQ(out.planned, ZV_CHANGE_REFUSED) << out; // rival conflicts with the tool it brings
    // clash needs bin/tool, which the removal of tool gives up. The removal stands after the merge
    // and still counts, since the change is judged by its end result.
    out = run_change(kUsr, dry, {{'f', "clash-1.0.0"}, {'x', "tool"}, {'x', "lib"}});
    EXPECT_EQ(out.planned, ZV_CHANGE_OK) << out;
    // Steps come in the order of the operands. A merge has no old version and a removal no new
    // one, hence the <null> in different places.
    EXPECT_EQ(out.steps, (std::vector<std::string>{"merge demo/clash 1.0.0 <null>",
                                                   "remove demo/tool <null> 1.0.0",
                                                   "remove demo/lib <null> 2.0.0"}));
    out = run_change(kUsr, dry, {{'u', "tool-0.9.0"}});
    EXPECT_EQ(out.steps, (std::vector<std::string>{"downgrade demo/tool 0.9.0 1.0.0"}));
    // None of the four dry runs so far, refused or accepted, may have left a trace.
    EXPECT_EQ(istore_state(live), before);
    // No lock, no stage: a dry run plans beside a transaction.
    zv_context held;
    // Holds the lock of this istore while the next dry run plans; a real change would be refused
    // here, as the next test shows.
    ASSERT_EQ(zv_init_stage_context(&held, kUsr, 1000), 0);
    out = run_change(kUsr, dry, {{'u', "tool-2.0.0"}});
    EXPECT_EQ(out.planned, ZV_CHANGE_OK) << out;
    EXPECT_EQ(out.steps, (std::vector<std::string>{"update demo/tool 2.0.0 1.0.0"}));
    // The transaction was opened only to hold the lock, so it is thrown away and the lock
    // released.
    ASSERT_EQ(zv_abort_transaction(&held), 0);
}

TEST_F(Change, ARefusalReleasesTheStageAndTheLock)
{
    merged(kUsr, {{'f', "tool-1.0.0"}});
    const zv_context live = live_context();
    const IstoreState before = istore_state(live);
    Outcome out = run_change(kUsr, 0, {{'f', "clash-1.0.0"}});
    EXPECT_EQ(out.planned, ZV_CHANGE_REFUSED);
    EXPECT_EQ(istore_state(live), before);
    // The stage must be gone when the refusal has been reported, not just the lock.
    EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
    zv_context next;
    // Proves the release by taking the lock again. The context stays open, so that the change
    // below finds the istore busy.
    EXPECT_EQ(zv_init_stage_context(&next, kUsr, 1000), 0) << "the lock is still held";
    // A change that cannot lock the istore says so, and is refused.
    out = run_change(kUsr, 0, {{'f', "lib-1.0.0"}});
    // The add went through and the plan is refused, which shows that the lock is taken by the plan
    // and not when the handle is opened.
    EXPECT_EQ(out.planned, ZV_CHANGE_REFUSED);
    ASSERT_EQ(out.problems.size(), 1u) << out;
    EXPECT_EQ(out.problems[0].kind, ZV_PROBLEM_ISTORE);
    EXPECT_EQ(out.problems[0].line, "Cannot change the istore of uid 1000: another operation is in "
                                    "progress on this istore");
    // Gives the lock back, or the remaining changes of this test would be refused as well.
    ASSERT_EQ(zv_abort_transaction(&next), 0);

    // An installation that fails in the stage throws the stage away.
    write_package(pkg("broken-1.0.0"),
                  {manifest_member("broken", "1.0.0", "demo"),
                   hardlink_member("broken-1.0.0/files/usr/bin/b", "broken-1.0.0/files/none")});
    // lib is sound and comes first, broken fails after it. As both are built in the stage, lib
    // must not reach the live istore on its own.
    out = run_change(kUsr, 0, {{'f', "lib-1.0.0"}, {'f', "broken-1.0.0"}});
    // The plan does not look at the target of the hard link; the fault shows only when the package
    // is written, so it is the commit that is refused.
    EXPECT_EQ(out.planned, ZV_CHANGE_OK);
    EXPECT_EQ(out.committed, ZV_CHANGE_REFUSED);
    ASSERT_EQ(out.problems.size(), 1u) << out;
    EXPECT_EQ(out.problems[0].kind, ZV_PROBLEM_INSTALL_FAILED);
    EXPECT_EQ(out.problems[0].line, "Cannot install demo/broken 1.0.0 from broken-1.0.0: writing "
                                    "the package into the store failed: "
                                    "broken-1.0.0/files/usr/bin/b: its target "
                                    "broken-1.0.0/files/none is no earlier regular file of the "
                                    "package");
    // The path of this problem is the name of the archive member that failed, not a path in the
    // links tree.
    EXPECT_EQ(out.problems[0].path, "broken-1.0.0/files/usr/bin/b");
    EXPECT_EQ(istore_state(live), before);
    EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
    // The failed commit must have released the stage and the lock, so the sound package now merges
    // alone.
    EXPECT_EQ(run_change(kUsr, 0, {{'f', "lib-1.0.0"}}).committed, ZV_CHANGE_OK);
}

TEST_F(Change, APackageFileThatCannotBeUsedIsRefusedWhenItIsAdded)
{
    // Three unusable files, each failing at a later point: no archive at all, an archive whose
    // manifest lacks the version, and one that breaks off in its payload.
    write_file(pkg("text"), "not an archive\n");
    write_package(pkg("noversion"),
                  {file_member("manifest.zvpm.cfg", "PKG_NAME = \"n\";\nPKG_REPO = \"demo\";\n")});
    // A payload that does not compress, cut well after the manifest.
    std::string noise(256 * 1024, '\0');
    uint32_t seed = 1;
    // A linear congruential generator in 32-bit unsigned arithmetic, which wraps by definition.
    // The shift keeps the top byte, and the fixed seed gives the same noise in every run.
    for (char &c : noise)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    write_pkg("big-1.0.0", "big", "1.0.0", {{"usr/share/big", noise}});
    const std::string whole = read_file(pkg("big-1.0.0"));
    // 256 KiB of noise stay about that size under gzip, so half of the file still holds the whole
    // manifest and ends inside the payload.
    write_file(pkg("cut"), whole.substr(0, whole.size() / 2));
    // The last operand of each case is the one refused; the operands before it only prepare the
    // clash of names.
    struct Case {
        std::vector<Op> ops;
        zv_problem_kind kind;
        std::string line;
    } cases[] = {
        {{{'f', "text"}}, ZV_PROBLEM_BAD_PACKAGE,
         "Cannot use text: the file cannot be opened as a gzip-compressed tar archive"},
        {{{'f', "noversion"}}, ZV_PROBLEM_BAD_PACKAGE,
         "Cannot use noversion: the manifest gives no version (PKG_VER)"},
        {{{'f', "cut"}}, ZV_PROBLEM_BAD_PACKAGE, "Cannot use cut: the file cannot be read to its end"},
        {{{'f', "tool-1.0.0"}, {'u', "tool-2.0.0"}}, ZV_PROBLEM_NAMED_TWICE,
         "The package tool is named twice on the command line"},
        {{{'x', "tool"}, {'f', "tool-2.0.0"}}, ZV_PROBLEM_NAMED_TWICE,
         "The package tool is named twice on the command line"},
        {{{'x', "a/b"}}, ZV_PROBLEM_BAD_NAME, "'a/b' is not a package name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Outcome out = run_change(kUsr, 0, c.ops);
        // The refusal belongs to the add: run_change stops there, so no plan takes part in the
        // result.
        EXPECT_EQ(out.added, ZV_CHANGE_REFUSED);
        ASSERT_EQ(out.problems.size(), 1u) << out;
        EXPECT_EQ(out.problems[0].kind, c.kind);
        EXPECT_EQ(out.problems[0].line, c.line);
    }
    // None of the refused operands may have put anything into the store.
    EXPECT_EQ(list_dir("/zarvane/usr/store/1000"), std::vector<std::string>{});

    // A refused add leaves the handle as it was.
    zv_change *change = zv_change_open(kUsr, 1000, 0);
    int fd = ::open(pkg("text").c_str(), O_RDONLY | O_CLOEXEC);
    // Label and problem list are both optional; without a list the result code alone tells of the
    // refusal.
    EXPECT_EQ(zv_change_add_package(change, false, fd, nullptr, nullptr), ZV_CHANGE_REFUSED);
    ::close(fd);
    // The descriptor is closed by now. That is an error of the caller and not a fault of the
    // package, so the answer is MISUSE and not REFUSED.
    EXPECT_EQ(zv_change_add_package(change, false, fd, nullptr, nullptr), ZV_CHANGE_MISUSE);
    EXPECT_EQ(zv_change_add_removal(change, nullptr, nullptr), ZV_CHANGE_MISUSE);
    fd = ::open(pkg("tool-1.0.0").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(zv_change_add_package(change, false, fd, nullptr, nullptr), ZV_CHANGE_OK);
    EXPECT_EQ(zv_change_plan(change, nullptr), ZV_CHANGE_OK);
    // A handle is planned once. The second call is turned away and leaves the accepted plan
    // usable, as the commit below shows.
    EXPECT_EQ(zv_change_plan(change, nullptr), ZV_CHANGE_MISUSE);
    // The descriptor is still open and valid, so this refusal comes from the state of the handle:
    // after the plan no operand can be added.
    EXPECT_EQ(zv_change_add_package(change, false, fd, nullptr, nullptr), ZV_CHANGE_MISUSE);
    ::close(fd);
    EXPECT_EQ(zv_change_commit(change, nullptr), ZV_CHANGE_OK);
    // The commit ends the handle's work; after it, closing is all that remains.
    EXPECT_EQ(zv_change_commit(change, nullptr), ZV_CHANGE_MISUSE);
    zv_change_close(change);
    // Exactly one package is there, so neither the refused file nor the rejected calls left an
    // operand behind.
    EXPECT_EQ(current_index("/zarvane/usr/index/1000"),
              std::vector<std::string>{"demo::tool::1.0.0"});

    // Arguments the handle cannot work with give null at once: a uid of 999, a scope that does not
    // exist, and a flag bit that is not known.
    EXPECT_EQ(zv_change_open(kUsr, 999, 0), nullptr);
    EXPECT_EQ(zv_change_open(7, 1000, 0), nullptr);
    EXPECT_EQ(zv_change_open(kSys, 0, 0x100), nullptr);
    EXPECT_EQ(zv_change_plan(nullptr, nullptr), ZV_CHANGE_MISUSE);
    // Closing a null handle is allowed, so a caller can close whatever zv_change_open returned.
    zv_change_close(nullptr);
}

// The handle reads the caller's file once: what happens to it afterwards
// changes nothing of what is judged and installed.
TEST_F(Change, ThePackageIsReadOnceIntoACopyOfItsOwn)
{
    zv_change *change = zv_change_open(kUsr, 1000, 0);
    // Opened for writing too, because ftruncate below needs it. The cut goes through the same
    // descriptor that the handle was given.
    int fd = ::open(pkg("tool-1.0.0").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(zv_change_add_package(change, false, fd, "tool-1.0.0", nullptr), ZV_CHANGE_OK);
    // Content first, then the name: when the plan starts, nothing of the caller's file is left to
    // read.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    ASSERT_EQ(::unlink(pkg("tool-1.0.0").c_str()), 0);
    // Nothing of it is left with a name in /tmp.
    EXPECT_EQ(list_dir("/tmp"), std::vector<std::string>{"pkgs"});
    ASSERT_EQ(zv_change_plan(change, nullptr), ZV_CHANGE_OK);
    EXPECT_EQ(zv_change_commit(change, nullptr), ZV_CHANGE_OK);
    zv_change_close(change);
    // The file holds its version, so this shows that the payload as well as the manifest came from
    // the copy.
    EXPECT_EQ(read_file("/zarvane/usr/links/1000/bin/tool"), "1.0.0");
}

// The private directories of the changes of uid 1000, beside its stage.
const std::string kStageParent = "/zarvane/usr/stage";
std::vector<std::string> unpack_dirs()
{
    std::vector<std::string> out;
    // The stage's parent directory need not exist yet, and then there is no private directory
    // either.
    for (const std::string &name : is_dir(kStageParent) ? list_dir(kStageParent)
                                                        : std::vector<std::string>{})
        if (name.starts_with("1000.unpack-"))
            out.push_back(name);
    return out;
}

// For tests that want the result code alone: no problem list is passed, and the file is closed
// before the caller goes on.
int add(zv_change *change, const std::string &stem)
{
    int fd = ::open(pkg(stem).c_str(), O_RDONLY | O_CLOEXEC);
    int added = zv_change_add_package(change, false, fd, stem.c_str(), nullptr);
    ::close(fd);
    return added;
}

// The payload is unpacked while the package is added, and the commit
// moves that very tree into the store; where it cannot, the commit
// unpacks the copy, and the two ways install the same.
TEST_F(Change, ThePayloadIsUnpackedWhenItIsAddedAndMovedIntoTheStoreByTheCommit)
{
    mkdirs(kStageParent, 0700); // as any earlier transaction leaves it
    const std::string version = "/zarvane/usr/store/1000/demo/tool/tool-1.0.0";
    const std::string record = "/zarvane/usr/store/1000/demo/tool-1.0.0::record";
    zv_change *change = zv_change_open(kUsr, 1000, 0);
    ASSERT_EQ(add(change, "tool-1.0.0"), ZV_CHANGE_OK);
    ASSERT_EQ(add(change, "linker-1.0.0"), ZV_CHANGE_OK);
    const std::vector<std::string> dirs = unpack_dirs();
    // Two packages and one directory: it belongs to the change, and each package gets a tree
    // inside it, numbered from 0 in the order of the adds.
    ASSERT_EQ(dirs.size(), 1u);
    const std::string dir = kStageParent + "/" + dirs[0];
    // Mode 0700 and owner root keep other users out of a payload that has not been judged yet.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(owner_of(dir), 0u);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(read_file(dir + "/0/usr/bin/tool"), "1.0.0");
    // Remembered for the check after the commit: a rename keeps the inode, while a copy or a
    // second unpacking would make a new file.
    const ino_t unpacked = inode_of(dir + "/0/usr/bin/tool");
    ASSERT_EQ(zv_change_plan(change, nullptr), ZV_CHANGE_OK);
    ASSERT_EQ(zv_change_commit(change, nullptr), ZV_CHANGE_OK);
    // Checked before the close, so it is the commit that clears the directory away.
    EXPECT_EQ(unpack_dirs(), std::vector<std::string>{});
    zv_change_close(change);
    EXPECT_EQ(inode_of(version + "/usr/bin/tool"), unpacked);
    // The directory it came from is closed to others, but the version in the store has to be
    // readable by all.
    EXPECT_EQ(mode_of(version), 0755u);
    EXPECT_EQ(read_file("/zarvane/usr/links/1000/bin/tool"), "1.0.0");
    EXPECT_EQ(link_target("/zarvane/usr/store/1000/demo/linker/linker-1.0.0/lib"), "usr/lib");
    // Kept to compare with the record that the other way of installing writes at the end of this
    // test.
    const std::string moved_record = read_file(record);
    // Takes tool out again, so that the second round is also a plain merge of a name that is not
    // merged.
    merged(kUsr, {{'x', "tool"}});

    // The unpacked tree gone before the commit: the copy is unpacked.
    change = zv_change_open(kUsr, 1000, 0);
    ASSERT_EQ(add(change, "tool-1.0.0"), ZV_CHANGE_OK);
    ASSERT_EQ(unpack_dirs().size(), 1u);
    // Removes the tree of operand 0 and leaves the private directory itself, so the commit finds
    // the directory but nothing to move.
    ASSERT_EQ(std::system(("rm -rf " + kStageParent + "/" + unpack_dirs()[0] + "/0").c_str()), 0);
    ASSERT_EQ(zv_change_plan(change, nullptr), ZV_CHANGE_OK);
    ASSERT_EQ(zv_change_commit(change, nullptr), ZV_CHANGE_OK);
    zv_change_close(change);
    EXPECT_EQ(read_file("/zarvane/usr/links/1000/bin/tool"), "1.0.0");
    // The record must be the same text whichever way the payload went into the store.
    EXPECT_EQ(read_file(record), moved_record);
}

// A change's private directory lives as long as the change could still
// commit; the one a killed change left goes at the next start of a
// transaction, and a live change's never does.
TEST_F(Change, WhatAChangeUnpackedGoesWithItAndAKilledChangesGoesAtTheNextStart)
{
    mkdirs(kStageParent, 0700);
    // Stands for the leftover of a killed change: the name has the right form, but no running
    // change owns it.
    const std::string dead = "1000.unpack-dead00";
    mkdirs(kStageParent + "/" + dead + "/0/usr/bin", 0700);
    std::string noise(256 * 1024, '\0');
    // Another starting value for the same kind of noise as in the test above; again it keeps the
    // cut inside the payload.
    uint32_t seed = 3;
    for (char &c : noise)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    write_pkg("big-1.0.0", "big", "1.0.0", {{"usr/share/big", noise}});
    const std::string whole = read_file(pkg("big-1.0.0"));
    write_file(pkg("cut"), whole.substr(0, whole.size() / 2));

    // A dry run unpacks nothing.
    zv_change *change = zv_change_open(kUsr, 1000, ZV_CHANGE_DRY_RUN);
    ASSERT_EQ(add(change, "tool-1.0.0"), ZV_CHANGE_OK);
    // The dead directory is still there too: adding to a dry run starts no transaction, so it
    // sweeps nothing.
    EXPECT_EQ(unpack_dirs(), std::vector<std::string>{dead});
    zv_change_close(change);

    // A package refused when it is added leaves nothing in it.
    zv_change *live = zv_change_open(kUsr, 1000, 0);
    ASSERT_EQ(add(live, "tool-1.0.0"), ZV_CHANGE_OK);
    ASSERT_EQ(add(live, "cut"), ZV_CHANGE_REFUSED);
    std::vector<std::string> dirs = unpack_dirs();
    // The dead one and that of the live change. Adding packages does not sweep, even in a change
    // that is not a dry run.
    ASSERT_EQ(dirs.size(), 2u);
    // The part of the name after the prefix is chosen by the library, so the live directory is
    // found as the one that is not the dead one.
    const std::string mine = dirs[0] == dead ? dirs[1] : dirs[0];
    // The cut package was the second operand, and whatever had been unpacked of it must be gone;
    // the tree of tool stays.
    EXPECT_EQ(list_dir(kStageParent + "/" + mine), std::vector<std::string>{"0"});

    // Another change's start sweeps the dead one and leaves the live one.
    merged(kUsr, {{'f', "lib-1.0.0"}});
    EXPECT_EQ(unpack_dirs(), std::vector<std::string>{mine});
    // The live change now starts its own transaction and must still be able to install what it
    // unpacked before the sweep.
    ASSERT_EQ(zv_change_plan(live, nullptr), ZV_CHANGE_OK);
    ASSERT_EQ(zv_change_commit(live, nullptr), ZV_CHANGE_OK);
    EXPECT_EQ(read_file("/zarvane/usr/links/1000/bin/tool"), "1.0.0");
    EXPECT_EQ(unpack_dirs(), std::vector<std::string>{});
    zv_change_close(live);

    // Closed without a plan, and refused by its plan.
    change = zv_change_open(kUsr, 1000, 0);
    // needy has an unmet dependency, but the add does not judge that; its payload is unpacked
    // before any plan could refuse it.
    ASSERT_EQ(add(change, "needy-1.0.0"), ZV_CHANGE_OK);
    ASSERT_EQ(unpack_dirs().size(), 1u);
    zv_change_close(change);
    EXPECT_EQ(unpack_dirs(), std::vector<std::string>{});
    change = zv_change_open(kUsr, 1000, 0);
    // tool is merged by now and publishes bin/tool, so clash is accepted by the add and then
    // refused by the plan.
    ASSERT_EQ(add(change, "clash-1.0.0"), ZV_CHANGE_OK);
    ASSERT_EQ(unpack_dirs().size(), 1u);
    EXPECT_EQ(zv_change_plan(change, nullptr), ZV_CHANGE_REFUSED);
    // Checked before the close: a refused plan can no longer commit, so its directory goes at
    // once.
    EXPECT_EQ(unpack_dirs(), std::vector<std::string>{});
    zv_change_close(change);
}

// What one sink has heard. Each handle gets its own, so that the reports of two changes cannot
// mix.
struct Heard {
    std::vector<std::string> steps;
    std::vector<std::string> progress; // texts, one per run of reports
    int done = 0;
    uint64_t files = 0, size = 0;
};

void hear(const zv_event *event, void *user)
{
    auto *heard = static_cast<Heard *>(user);
    switch (event->kind) {
    case ZV_EVENT_STEP: heard->steps.push_back(event->text); break;
    case ZV_EVENT_PROGRESS:
        // Reports with the same text count as one run, so one package's progress leaves one entry
        // however often it is reported. The text is copied, since the event is only looked at
        // during the call.
        if (heard->progress.empty() || heard->progress.back() != event->text)
            heard->progress.push_back(event->text);
        // Overwritten by every report, so the values at the end are those of the last one.
        heard->files = event->progress->files;
        heard->size = event->progress->archive_size;
        break;
    case ZV_EVENT_DONE: ++heard->done; break;
    }
}

// Stands in for a callback of the whole process and counts its calls; the expected count is 0.
void count_global(const zv_progress *, void *user) { ++*static_cast<int *>(user); }

// Steps and progress go to the handle's sink alone: nothing is printed,
// and the process-wide callback hears nothing.
TEST_F(Change, TheSinkHearsTheStepsAndTheProgressAndNothingIsPrinted)
{
    int global = 0;
    zv_set_progress(count_global, &global);
    Heard verbose, quiet;
    Captured printed = capture([&] {
        // The same sequence with and without ZV_CHANGE_VERBOSE. The packages differ because both
        // merge into the same istore, and a name can be merged only once.
        for (Heard *heard : {&verbose, &quiet}) {
            zv_change *change =
                zv_change_open(kUsr, 1000, heard == &verbose ? ZV_CHANGE_VERBOSE : 0);
            // Set before the first add, since reading the manifest is already reported as a step.
            zv_change_set_sink(change, hear, heard);
            const char *stem = heard == &verbose ? "tool-1.0.0" : "lib-1.0.0";
            int fd = ::open(pkg(stem).c_str(), O_RDONLY | O_CLOEXEC);
            zv_problem_list problems{nullptr, 0};
            EXPECT_EQ(zv_change_add_package(change, false, fd, stem, &problems), ZV_CHANGE_OK);
            ::close(fd);
            // A refused operand in the middle must print nothing, add no step to those expected
            // below, and leave the plan and the commit working.
            if (heard == &verbose) {
                EXPECT_EQ(zv_change_add_removal(change, "a/b", &problems), ZV_CHANGE_REFUSED);
            }
            EXPECT_EQ(zv_change_plan(change, &problems), ZV_CHANGE_OK);
            EXPECT_EQ(zv_change_commit(change, &problems), ZV_CHANGE_OK);
            zv_free_problem_list(&problems);
            zv_change_close(change);
        }
    });
    // The callback points at a local variable, so it has to be taken back before the test returns.
    zv_set_progress(nullptr, nullptr);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(global, 0);
    EXPECT_EQ(verbose.steps, (std::vector<std::string>{
                                 "Reading the manifest of tool-1.0.0",
                                 "Starting a transaction on the istore of uid 1000",
                                 "Installing demo/tool 1.0.0 from tool-1.0.0",
                                 "Committing the transaction on the istore of uid 1000"}));
    // The flag governs the steps alone; progress and the final event reach the quiet sink as well,
    // as the loop below checks.
    EXPECT_TRUE(quiet.steps.empty());
    for (Heard *heard : {&verbose, &quiet}) {
        EXPECT_EQ(heard->done, 1);
        ASSERT_EQ(heard->progress.size(), 1u);
        EXPECT_GT(heard->files, 0u);
        EXPECT_GT(heard->size, 0u);
    }
    EXPECT_EQ(quiet.progress[0], "Installing demo/lib 1.0.0");
}

TEST_F(Change, TheInstalledSetIsReadAsTheRulesSeeIt)
{
    // lib goes into the system istore, where it meets the dependency of the user's needy.
    merged(kSys, {{'f', "lib-2.0.0"}});
    merged(kUsr, {{'f', "needy-1.0.0"}, {'f', "rival-1.0.0"}, {'f', "clash-1.0.0"}});
    // A record gone and one that is no record.
    ASSERT_EQ(::unlink("/zarvane/usr/store/1000/demo/rival-1.0.0::record"), 0);
    // Both packages stay in the store without a usable record. They must still be listed as
    // installed, only without their relations.
    write_file("/zarvane/usr/store/1000/demo/clash-1.0.0::record", "garbage\n");

    zv_installed_list list{nullptr, 0};
    zv_problem_list problems{nullptr, 0};
    ASSERT_EQ(zv_read_installed(kUsr, 1000, &list, &problems), 0);
    std::vector<std::string> seen;
    for (size_t i = 0; i < list.count; ++i) {
        const zv_installed &p = list.items[i];
        std::string text = std::string(p.in_system ? "sys " : "usr ") + p.repo + "/" + p.name + " " +
                           std::to_string(p.version.major) + "." + std::to_string(p.version.minor);
        // The two arrays carry no count; an entry whose name is null ends them.
        for (const zv_dep *d = p.deps; d->name; ++d)
            text += " needs " + std::string(d->name) + " " + std::to_string(d->version.major);
        for (const zv_dep *c = p.confs; c->name; ++c)
            text += " hates " + std::string(c->name);
        seen.push_back(text);
    }
    // The order of the list is not part of what is tested, so the texts are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    // rival shows no "hates tool", since its conflicts went with its record; only needy still has
    // a relation to show.
    EXPECT_EQ(seen, (std::vector<std::string>{"sys demo/lib 2.0", "usr demo/clash 1.0",
                                              "usr demo/needy 1.0 needs lib 2",
                                              "usr demo/rival 1.0"}));
    std::vector<Found> warnings = found_in(problems);
    ASSERT_EQ(warnings.size(), 2u);
    // Sorted by package, demo/clash with the garbled record comes before demo/rival with the
    // missing one, which fixes the indexes below.
    std::sort(warnings.begin(), warnings.end(),
              [](const Found &a, const Found &b) { return a.package < b.package; });
    EXPECT_EQ(warnings[0].kind, ZV_PROBLEM_UNREADABLE_RECORD);
    EXPECT_EQ(warnings[0].line, "The record of demo/clash in the istore of uid 1000 cannot be "
                                "read: it counts as having no dependencies and no conflicts");
    EXPECT_EQ(warnings[1].kind, ZV_PROBLEM_NO_RECORD);
    EXPECT_EQ(warnings[1].severity, ZV_WARNING);
    EXPECT_EQ(warnings[1].package, "demo/rival");
    zv_free_problem_list(&problems);
    zv_free_installed_list(&list);
    EXPECT_EQ(list.items, nullptr);

    // The rules see the same: the two warnings, and no conflict with
    // rival, whose conflicts are not known any more (only the paths that
    // clash publishes refuse the change).
    Outcome out = run_change(kUsr, ZV_CHANGE_DRY_RUN, {{'f', "tool-1.0.0"}});
    // The two warnings come first and the refusal over bin/tool third. Had the conflict of rival
    // still been known, there would be a fourth problem.
    ASSERT_EQ(out.problems.size(), 3u) << out;
    EXPECT_EQ(out.problems[2].kind, ZV_PROBLEM_SHARED_PATHS);

    // A uid that cannot have an istore gives 1, and so does a null list in the next line; the
    // problem list may be null in both.
    EXPECT_EQ(zv_read_installed(kUsr, 999, &list, nullptr), 1);
    EXPECT_EQ(zv_read_installed(kSys, 0, nullptr, nullptr), 1);
    ASSERT_EQ(zv_read_installed(kSys, 0, &list, nullptr), 0);
    ASSERT_EQ(list.count, 1u);
    // The flag marks a system package seen from a user's side. When the system istore itself is
    // read, its packages do not carry it.
    EXPECT_FALSE(list.items[0].in_system);
    zv_free_installed_list(&list);
    zv_free_installed_list(nullptr);
}

TEST(ChangeVersions, TheOneOrderInC)
{
    struct Pair {
        // Each pair shows one rule: a pre-release comes before its release, numeric parts compare
        // as numbers (2 before 10, 9 before 10, where text order would turn them round), and a
        // longer pre-release comes after its own beginning.
        const char *low, *high;
    } pairs[] = {{"1.0.0-rc.1", "1.0.0"}, {"1.0.0-2", "1.0.0-10"}, {"1.0.0-alpha", "1.0.0-alpha.1"},
                 {"1.9.0", "1.10.0"}};
    for (const Pair &p : pairs) {
        zv_semver low = zv_parse_semver(p.low), high = zv_parse_semver(p.high);
        EXPECT_LT(zv_compare_versions(&low, &high), 0) << p.low;
        // Compared in both directions, so an order that ignored which argument comes first would
        // fail.
        EXPECT_GT(zv_compare_versions(&high, &low), 0) << p.high;
        EXPECT_EQ(zv_compare_versions(&low, &low), 0) << p.low;
        zv_free_semver(&low);
        zv_free_semver(&high);
    }
    zv_semver build = zv_parse_semver("1.0.0-rc.1+b7"), plain = zv_parse_semver("1.0.0-rc.1");
    // Build metadata after the plus sign has no part in the order, so the two versions count as
    // equal.
    EXPECT_EQ(zv_compare_versions(&build, &plain), 0);
    // A null argument gives 0 and is not read. So 0 alone does not prove that there were two equal
    // versions.
    EXPECT_EQ(zv_compare_versions(nullptr, &plain), 0);
    zv_free_semver(&build);
    zv_free_semver(&plain);
}

// A plain C program (change_c_test.c) merges a package, then is refused
// a change of three packages that each break a rule, through the header
// alone; the istore is as the first change left it.
TEST_F(Change, APlainCProgramGetsTheSameSafety)
{
    keep_build_dir_visible();
    // Without ZV_BUILD_DIR the program is looked for below the current directory.
    const char *build = std::getenv("ZV_BUILD_DIR");
    const std::string program = std::string(build ? build : ".") + "/tests/change_c_test";
    // The arguments are taken by value, because execv wants pointers to writable strings that live
    // until the program is replaced.
    auto run = [&](std::vector<std::string> args) {
        return run_in_child([&] {
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (std::string &a : args)
                argv.push_back(a.data());
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            // Reached only when execv fails. 127 differs from the program's own 0, 1 and 2, so a
            // missing program is not mistaken for a failed check.
            return 127;
        });
    };
    ASSERT_EQ(run({"clean", pkg("tool-1.0.0")}), 0);
    const zv_context live = live_context();
    const IstoreState before = istore_state(live);
    EXPECT_EQ(before.index, std::vector<std::string>{"demo::tool::1.0.0"});
    // The order matters: the program expects a shared path, a missing dependency and a conflict,
    // which clash, needy and rival bring against the merged tool.
    EXPECT_EQ(run({"refused", pkg("clash-1.0.0"), pkg("needy-1.0.0"), pkg("rival-1.0.0")}), 0);
    EXPECT_EQ(istore_state(live), before) << describe(istore_state(live));
    // The program also opened and closed a second, empty change after the refusal, and that one
    // must not leave a stage either.
    EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
}

} // namespace
