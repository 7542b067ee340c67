// Why a package is merged, and the orphans: what zv_change_add_package_as
// marks, what updates and the installed set make of the mark, and which
// dependencies zv_change_add_orphans takes away, as a table of istores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "repo/repo_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "zarvane.h"
#include "zarvane_change.h"

using namespace zvtest;

namespace {

const std::string kStore = "/zarvane/usr/store/1000/core/";

// One operand: merge or update /tmp/pkgs/core-STEM.tar.gz for `reason`,
// remove a name ('x'), or give a merged name `reason` ('r').
struct Op {
    char kind; // 'f', 'u', 'x' or 'r'
    std::string what;
    int reason = ZV_REASON_AS_BEFORE;
};

constexpr int kDep = ZV_REASON_DEPENDENCY;
constexpr int kAsked = ZV_REASON_ASKED;

struct Result {
    int planned = -1;
    int committed = -1;
    std::vector<std::string> steps; // "remove core/NAME VERSION" and the like
    std::string problems;
};

// One change of uid 1000's istore: the operands and, with `orphans`, the
// orphans; committed unless `flags` make it a dry run.
Result change_of(const std::vector<Op> &ops, bool orphans, unsigned flags = 0)
{
    Result out;
    zv_change *change = zv_change_open(ZV_SCOPE_USR, 1000, flags);
    zv_problem_list problems{nullptr, 0};
    for (const Op &op : ops) {
        int added;
        if (op.kind == 'x') {
            added = zv_change_add_removal(change, op.what.c_str(), &problems);
        } else if (op.kind == 'r') {
            added = zv_change_set_reason(change, op.what.c_str(), op.reason, &problems);
        } else {
            int fd = ::open(("/tmp/pkgs/core-" + op.what + ".tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
            added = zv_change_add_package_as(change, op.kind == 'u', fd, op.what.c_str(),
                                             op.reason, &problems);
            ::close(fd);
        }
        EXPECT_EQ(added, ZV_CHANGE_OK) << op.what;
    }
    if (orphans) {
        EXPECT_EQ(zv_change_add_orphans(change, &problems), ZV_CHANGE_OK);
    }
    out.planned = zv_change_plan(change, &problems);
    for (size_t i = 0; i < zv_change_step_count(change); ++i) {
        zv_step s;
        EXPECT_TRUE(zv_change_step_at(change, i, &s));
        static const char *const kinds[] = {"?",      "merge",  "update",    "downgrade",
                                            "remove", "asked",  "dependency"};
        out.steps.push_back(std::string(kinds[s.kind]) + " " + s.repo + "/" + s.name + " " +
                            (s.version ? s.version : s.old_version));
    }
    if (out.planned == ZV_CHANGE_OK && !(flags & ZV_CHANGE_DRY_RUN))
        out.committed = zv_change_commit(change, &problems);
    for (size_t i = 0; i < problems.count; ++i)
        out.problems += std::string(zv_problem_line(&problems.items[i])) + "\n";
    zv_free_problem_list(&problems);
    zv_change_close(change);
    return out;
}

using Steps = std::vector<std::string>;

class Orphans : public testing::Test {
protected:
    void SetUp() override
    {
        user_istore();
        make_sys_istore();
        for (const char *v : {"1.0.0", "2.0.0"})
            write_repo_package({"lib", v});
        write_repo_package({"base", "1.0.0"});
        write_repo_package({"mid", "1.0.0", "core", {{"base", "1.0.0"}}});
        write_repo_package({"app", "1.0.0", "core", {{"lib", "1.0.0"}, {"mid", "1.0.0"}}});
        write_repo_package({"tool", "1.0.0", "core", {{"lib", "1.0.0"}}});
        write_repo_package({"ping", "1.0.0", "core", {{"pong", "1.0.0"}}});
        write_repo_package({"pong", "1.0.0", "core", {{"ping", "1.0.0"}}});
    }

    static void committed(const std::vector<Op> &ops)
    {
        Result r = change_of(ops, false);
        ASSERT_EQ(r.committed, ZV_CHANGE_OK) << r.problems;
    }
};

// What goes once the changes before are committed: each case starts on an
// empty istore.
struct OrphanCase {
    const char *name;
    std::vector<std::vector<Op>> before; // one committed change each
    Steps removed;                       // the steps of the orphans' change
};

TEST_F(Orphans, OnlyDependenciesThatNothingAskedForNeedsGo)
{
    const std::vector<Op> app_closure{{'f', "lib-1.0.0", kDep}, {'f', "base-1.0.0", kDep},
                                      {'f', "mid-1.0.0", kDep}, {'f', "app-1.0.0", kAsked}};
    const OrphanCase cases[] = {
        {"what the asked package needs stays, through other dependencies too", {app_closure}, {}},
        {"its removal leaves the whole chain unneeded",
         {app_closure, {{'x', "app"}}},
         {"remove core/base 1.0.0", "remove core/lib 1.0.0", "remove core/mid 1.0.0"}},
        {"another asked package keeps what it shares",
         {app_closure, {{'f', "tool-1.0.0", kAsked}}, {{'x', "app"}}},
         {"remove core/base 1.0.0", "remove core/mid 1.0.0"}},
        {"a package asked for is never an orphan",
         {{{'f', "lib-1.0.0", kAsked}, {'f', "tool-1.0.0", kAsked}}, {{'x', "tool"}}},
         {}},
        {"a package merged without a reason counts as asked for",
         {{{'f', "lib-1.0.0"}}},
         {}},
        {"an update keeps the mark of what it replaces",
         {{{'f', "lib-1.0.0", kDep}, {'f', "tool-1.0.0", kAsked}}, {{'u', "lib-2.0.0"}}, {{'x', "tool"}}},
         {"remove core/lib 2.0.0"}},
        {"an update asked for drops it",
         {{{'f', "lib-1.0.0", kDep}, {'f', "tool-1.0.0", kAsked}},
          {{'u', "lib-2.0.0", kAsked}},
          {{'x', "tool"}}},
         {}},
        {"a dependency given the reason asked for stays",
         {{{'f', "lib-1.0.0", kDep}, {'f', "tool-1.0.0", kAsked}}, {{'r', "lib", kAsked}}, {{'x', "tool"}}},
         {}},
        {"a package given the reason dependency goes with what only it needed",
         {{{'f', "lib-1.0.0", kDep}, {'f', "tool-1.0.0", kAsked}}, {{'r', "tool", kDep}}},
         {"remove core/lib 1.0.0", "remove core/tool 1.0.0"}},
        {"dependencies that only need each other go together",
         {{{'f', "ping-1.0.0", kDep}, {'f', "pong-1.0.0", kDep}}},
         {"remove core/ping 1.0.0", "remove core/pong 1.0.0"}},
    };
    for (const OrphanCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &ops : c.before)
            committed(ops);
        Result dry = change_of({}, true, ZV_CHANGE_DRY_RUN);
        EXPECT_EQ(dry.planned, ZV_CHANGE_OK) << dry.problems;
        EXPECT_EQ(dry.steps, c.removed);
        Result real = change_of({}, true);
        EXPECT_EQ(real.committed, ZV_CHANGE_OK) << real.problems;
        EXPECT_EQ(real.steps, c.removed);
        // Once they are gone, none is left.
        EXPECT_EQ(change_of({}, true, ZV_CHANGE_DRY_RUN).steps, Steps{});
        ASSERT_EQ(zv_delete_user(1000, false), 0);
        user_istore();
    }
}

// The mark is a file beside the record: it follows its version through
// the transactions that take the spare as their stage, and goes with it.
TEST_F(Orphans, TheMarkStandsBesideTheRecordAndGoesWithItsVersion)
{
    committed({{'f', "lib-1.0.0", kDep}, {'f', "tool-1.0.0", kAsked}});
    EXPECT_TRUE(exists(kStore + "lib-1.0.0::dependency"));
    EXPECT_FALSE(exists(kStore + "tool-1.0.0::dependency"));
    // The record itself keeps the one format its reader takes.
    zv_context live = live_context();
    zv_record record{};
    EXPECT_EQ(zv_read_record(&live, "core", "lib", &record), 0);
    zv_free_record(&record);

    committed({{'u', "lib-2.0.0"}});
    EXPECT_FALSE(exists(kStore + "lib-1.0.0::dependency"));
    EXPECT_TRUE(exists(kStore + "lib-2.0.0::dependency"));
    committed({{'x', "tool"}});
    Result gone = change_of({}, true);
    EXPECT_EQ(gone.steps, Steps{"remove core/lib 2.0.0"}) << gone.problems;
    EXPECT_FALSE(exists(kStore + "lib-2.0.0::dependency"));
    EXPECT_FALSE(exists(kStore + "lib"));
}

// A reason given is a step when it changes one, and nothing otherwise;
// one given to what the change merges is that merge's.
TEST_F(Orphans, AReasonGivenIsAStepOnlyWhereItChangesOne)
{
    committed({{'f', "lib-1.0.0", kDep}, {'f', "tool-1.0.0", kAsked}});
    EXPECT_EQ(change_of({{'r', "lib", kAsked}, {'r', "tool", kAsked}, {'r', "nothing", kAsked}}, false,
                        ZV_CHANGE_DRY_RUN)
                  .steps,
              Steps{"asked core/lib 1.0.0"});
    const IstoreState before = istore_state(live_context());
    Result same = change_of({{'r', "tool", kAsked}}, false);
    EXPECT_EQ(same.committed, ZV_CHANGE_OK) << same.problems;
    EXPECT_EQ(same.steps, Steps{});
    EXPECT_EQ(istore_state(live_context()), before);

    Result marked = change_of({{'r', "lib", kAsked}}, false);
    EXPECT_EQ(marked.committed, ZV_CHANGE_OK) << marked.problems;
    EXPECT_FALSE(exists(kStore + "lib-1.0.0::dependency"));
    committed({{'r', "lib", kDep}, {'u', "lib-2.0.0"}});
    EXPECT_TRUE(exists(kStore + "lib-2.0.0::dependency"));
}

// A dry run changes nothing; a plan without orphans holds with no step
// and its commit changes nothing either; the orphans are one addition.
TEST_F(Orphans, NoOrphansIsNoChangeAndTheyAreAddedOnce)
{
    committed({{'f', "lib-1.0.0", kDep}});
    const IstoreState before = istore_state(live_context());
    EXPECT_EQ(change_of({}, true, ZV_CHANGE_DRY_RUN).steps, Steps{"remove core/lib 1.0.0"});
    EXPECT_EQ(istore_state(live_context()), before);

    committed({{'f', "tool-1.0.0", kAsked}});
    const IstoreState kept = istore_state(live_context());
    Result none = change_of({}, true);
    EXPECT_EQ(none.committed, ZV_CHANGE_OK) << none.problems;
    EXPECT_EQ(none.steps, Steps{});
    EXPECT_EQ(istore_state(live_context()), kept);

    zv_change *change = zv_change_open(ZV_SCOPE_USR, 1000, ZV_CHANGE_DRY_RUN);
    zv_problem_list problems{nullptr, 0};
    EXPECT_EQ(zv_change_add_orphans(change, &problems), ZV_CHANGE_OK);
    EXPECT_EQ(zv_change_add_orphans(change, &problems), ZV_CHANGE_REFUSED);
    EXPECT_EQ(zv_change_add_orphans(nullptr, &problems), ZV_CHANGE_MISUSE);
    int fd = ::open("/tmp/pkgs/core-lib-2.0.0.tar.gz", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(zv_change_add_package_as(change, true, fd, nullptr, 3, &problems), ZV_CHANGE_MISUSE);
    ::close(fd);
    zv_free_problem_list(&problems);
    zv_change_close(change);
}

} // namespace
