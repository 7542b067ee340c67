// The holds of an istore through the C interface: what a committed
// rollback holds and what ends a hold (as a table of changes), releasing
// by name, the results for misuse, a busy istore and a damaged holds
// file, and a holds file no user can read or write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "support/txn_helpers.h"
#include "zarvane.h"
#include "zarvane_change.h"

using namespace zvtest;

namespace {

constexpr int kUsr = ZV_SCOPE_USR;
constexpr int kSys = ZV_SCOPE_SYS;
const std::string kUserHolds = "/zarvane/usr/lock/1000.holds";

std::string pkg(const std::string &stem) { return "/tmp/pkgs/" + stem + ".tar.gz"; }

// What one operand does: merge ('f') or update ('u') the file
// /tmp/pkgs/STEM.tar.gz, remove ('x') a name, or roll back ('r').
struct Op {
    char kind;
    std::string what = "";
};

// One change of the istore of `scope` (uid 1000 for a user's), committed;
// the kinds of the problems it gave.
std::vector<int> commit(int scope, const std::vector<Op> &ops)
{
    std::vector<int> kinds;
    zv_change *change = zv_change_open(scope, 1000, 0);
    EXPECT_NE(change, nullptr);
    if (!change)
        return kinds;
    zv_problem_list problems{nullptr, 0};
    for (const Op &op : ops) {
        int added;
        if (op.kind == 'r') {
            added = zv_change_add_rollback(change, &problems);
        } else if (op.kind == 'x') {
            added = zv_change_add_removal(change, op.what.c_str(), &problems);
        } else {
            int fd = ::open(pkg(op.what).c_str(), O_RDONLY | O_CLOEXEC);
            added = zv_change_add_package(change, op.kind == 'u', fd, op.what.c_str(), &problems);
            ::close(fd);
        }
        EXPECT_EQ(added, ZV_CHANGE_OK) << op.kind << " " << op.what;
    }
    EXPECT_EQ(zv_change_plan(change, &problems), ZV_CHANGE_OK);
    EXPECT_EQ(zv_change_commit(change, &problems), ZV_CHANGE_OK);
    for (size_t i = 0; i < problems.count; ++i)
        kinds.push_back(problems.items[i].kind);
    zv_free_problem_list(&problems);
    zv_change_close(change);
    return kinds;
}

// "repo/name version" of each hold, sorted; "error N" when they cannot
// be read.
std::vector<std::string> holds(int scope)
{
    zv_hold_list list{};
    int read = zv_read_holds(scope, 1000, &list);
    if (read != ZV_HOLD_OK)
        return {"error " + std::to_string(read)};
    std::vector<std::string> out;
    for (size_t i = 0; i < list.count; ++i)
        out.push_back(std::string(list.items[i].repo) + "/" + list.items[i].name + " " +
                      list.items[i].version);
    zv_free_hold_list(&list);
    EXPECT_EQ(list.items, nullptr);
    std::sort(out.begin(), out.end());
    return out;
}

class Holds : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        for (const char *v : {"1.0.0", "2.0.0"})
            for (const char *name : {"tool", "lib"})
                write_package(pkg(std::string(name) + "-" + v),
                              {manifest_member(name, v, "demo"),
                               file_member(std::string(name) + "-" + v + "/files/usr/bin/" + name, v)});
        fresh();
    }

    static void fresh()
    {
        ASSERT_EQ(run_program("/bin/sh", "sh", {"-c", "rm -rf /zarvane/*"}).status, 0);
        make_user_istore(1000);
        make_sys_istore();
    }

    // tool 1.0.0 updated to 2.0.0, and the update rolled back.
    static void hold_tool()
    {
        commit(kUsr, {{'f', "tool-1.0.0"}});
        commit(kUsr, {{'u', "tool-2.0.0"}});
        commit(kUsr, {{'r'}});
    }
};

TEST_F(Holds, ARollbackHoldsWhatItTookBackUntilAChangeOfItEndsIt)
{
    using Changes = std::vector<std::pair<int, std::vector<Op>>>;
    const Changes update_rolled_back = {
        {kUsr, {{'f', "tool-1.0.0"}}}, {kUsr, {{'u', "tool-2.0.0"}}}, {kUsr, {{'r'}}}};
    const Changes removal_rolled_back = {{kUsr, {{'f', "tool-1.0.0"}, {'f', "lib-1.0.0"}}},
                                         {kUsr, {{'x', "tool"}, {'x', "lib"}}},
                                         {kUsr, {{'r'}}}};
    auto then = [](Changes changes, std::pair<int, std::vector<Op>> more) {
        changes.push_back(std::move(more));
        return changes;
    };
    struct Case {
        const char *what;
        Changes changes;
        std::vector<std::string> user, system; // the holds after them
    } cases[] = {
        {"an update rolled back", update_rolled_back, {"demo/tool 1.0.0"}, {}},
        {"a second rollback holds what it puts back", then(update_rolled_back, {kUsr, {{'r'}}}),
         {"demo/tool 2.0.0"}, {}},
        {"a removal rolled back", removal_rolled_back, {"demo/lib 1.0.0", "demo/tool 1.0.0"}, {}},
        {"a second rollback that removes them again", then(removal_rolled_back, {kUsr, {{'r'}}}),
         {}, {}},
        {"a merge rolled back", {{kUsr, {{'f', "tool-1.0.0"}}}, {kUsr, {{'r'}}}}, {}, {}},
        {"an update ends it", then(update_rolled_back, {kUsr, {{'u', "tool-2.0.0"}}}), {}, {}},
        {"a removal ends it", then(update_rolled_back, {kUsr, {{'x', "tool"}}}), {}, {}},
        {"a removal ends only its own", then(removal_rolled_back, {kUsr, {{'x', "lib"}}}),
         {"demo/tool 1.0.0"}, {}},
        {"a change of another package leaves it",
         then(update_rolled_back, {kUsr, {{'f', "lib-1.0.0"}}}), {"demo/tool 1.0.0"}, {}},
        {"the system istore's own",
         {{kSys, {{'f', "lib-1.0.0"}}}, {kSys, {{'u', "lib-2.0.0"}}}, {kSys, {{'r'}}}},
         {},
         {"demo/lib 1.0.0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        for (const auto &[scope, ops] : c.changes)
            EXPECT_EQ(commit(scope, ops), std::vector<int>{});
        EXPECT_EQ(holds(kUsr), c.user);
        EXPECT_EQ(holds(kSys), c.system);
    }

    // One line a hold, in a file of root's alone.
    fresh();
    hold_tool();
    EXPECT_EQ(read_file(kUserHolds), "demo/tool 1.0.0\n");
    EXPECT_EQ(mode_of(kUserHolds), 0600u);
    EXPECT_EQ(mode_of("/zarvane/usr/lock"), 0700u);
}

TEST_F(Holds, AreReleasedByNameUnderTheIstoresLock)
{
    commit(kUsr, {{'f', "tool-1.0.0"}, {'f', "lib-1.0.0"}});
    commit(kUsr, {{'x', "tool"}, {'x', "lib"}});
    commit(kUsr, {{'r'}});
    ASSERT_EQ(holds(kUsr), (std::vector<std::string>{"demo/lib 1.0.0", "demo/tool 1.0.0"}));

    const char *names[] = {"tool", "nothere"};
    zv_hold_list released{};
    ASSERT_EQ(zv_release_holds(kUsr, 1000, names, 2, &released), ZV_HOLD_OK);
    ASSERT_EQ(released.count, 1u);
    EXPECT_STREQ(released.items[0].repo, "demo");
    EXPECT_STREQ(released.items[0].name, "tool");
    EXPECT_STREQ(released.items[0].version, "1.0.0");
    zv_free_hold_list(&released);
    EXPECT_EQ(holds(kUsr), std::vector<std::string>{"demo/lib 1.0.0"});
    // A name that is not held (any more) is passed over.
    ASSERT_EQ(zv_release_holds(kUsr, 1000, names, 2, &released), ZV_HOLD_OK);
    EXPECT_EQ(released.count, 0u);
    EXPECT_EQ(released.items, nullptr);

    // A transaction under way keeps the holds as they are.
    const char *lib[] = {"lib"};
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, kUsr, 1000), 0);
    EXPECT_EQ(zv_release_holds(kUsr, 1000, lib, 1, nullptr), ZV_HOLD_BUSY);
    ASSERT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_EQ(holds(kUsr), std::vector<std::string>{"demo/lib 1.0.0"});
    EXPECT_EQ(zv_release_holds(kUsr, 1000, lib, 1, nullptr), ZV_HOLD_OK);
    EXPECT_EQ(holds(kUsr), std::vector<std::string>{});
    EXPECT_FALSE(exists(kUserHolds));

    zv_hold_list list{};
    const char *null_name[] = {nullptr};
    EXPECT_EQ(zv_read_holds(kUsr, 1000, nullptr), ZV_HOLD_MISUSE);
    EXPECT_EQ(zv_read_holds(kUsr, 999, &list), ZV_HOLD_MISUSE);
    EXPECT_EQ(zv_read_holds(7, 1000, &list), ZV_HOLD_MISUSE);
    EXPECT_EQ(zv_release_holds(kUsr, 1000, nullptr, 1, nullptr), ZV_HOLD_MISUSE);
    EXPECT_EQ(zv_release_holds(kUsr, 1000, null_name, 1, nullptr), ZV_HOLD_MISUSE);
    EXPECT_EQ(zv_release_holds(kSys, 0, nullptr, 0, nullptr), ZV_HOLD_OK);
    zv_free_hold_list(nullptr);
}

// Holds no one can read hold nothing and release nothing; a rollback's
// own replace them. The commit that cannot write them says so and stays
// made.
TEST_F(Holds, ADamagedFileIsSaidAndARollbackReplacesIt)
{
    commit(kUsr, {{'f', "tool-1.0.0"}});
    commit(kUsr, {{'u', "tool-2.0.0"}});
    struct Case {
        const char *what;
        std::string plant; // run by sh in /zarvane/usr/lock
    } cases[] = {
        {"no hold line", "echo garbage > 1000.holds"},
        {"no version", "echo demo/tool > 1000.holds"},
        {"a bad version", "echo 'demo/tool 1.0' > 1000.holds"},
        {"a name that is no store name", "echo '../tool 1.0.0' > 1000.holds"},
        {"no newline at the end", "printf 'demo/tool 1.0.0' > 1000.holds"},
        {"a link", "echo 'demo/tool 1.0.0' > /tmp/h && ln -s /tmp/h 1000.holds"},
        {"a directory", "mkdir 1000.holds"},
        {"too large", "head -c 1048577 /dev/zero | tr '\\0' '\\n' > 1000.holds"},
    };
    const char *tool[] = {"tool"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_program("/bin/sh", "sh",
                              {"-c", "cd /zarvane/usr/lock && rm -rf 1000.holds && " + c.plant})
                      .status,
                  0);
        EXPECT_EQ(holds(kUsr), std::vector<std::string>{"error 3"});
        EXPECT_EQ(zv_release_holds(kUsr, 1000, tool, 1, nullptr), ZV_HOLD_DAMAGED);
        // Any other change leaves the file alone.
        EXPECT_EQ(commit(kUsr, {{'f', "lib-1.0.0"}}), std::vector<int>{});
        EXPECT_EQ(holds(kUsr), std::vector<std::string>{"error 3"});
        commit(kUsr, {{'x', "lib"}});
    }
    ASSERT_EQ(run_program("/bin/sh", "sh",
                          {"-c", "cd /zarvane/usr/lock && rm -rf 1000.holds && echo x > 1000.holds"})
                  .status,
              0);
    commit(kUsr, {{'x', "tool"}});
    EXPECT_EQ(commit(kUsr, {{'r'}}), std::vector<int>{});
    EXPECT_EQ(holds(kUsr), std::vector<std::string>{"demo/tool 2.0.0"});

    // The holds cannot be written (their temporary file cannot be made).
    commit(kUsr, {{'r'}});
    mkdirs(kUserHolds + ".new");
    EXPECT_EQ(commit(kUsr, {{'r'}}), std::vector<int>{ZV_PROBLEM_HOLDS});
    EXPECT_EQ(read_file("/zarvane/usr/links/1000/bin/tool"), "2.0.0");
    EXPECT_EQ(holds(kUsr), std::vector<std::string>{});
}

// The lock directory is root's 0700: a user reaches no holds file, their
// own included, whatever the ways in allow.
TEST_F(Holds, NoUserReadsOrWritesAHoldsFile)
{
    hold_tool();
    for (const char *way : {"/zarvane", "/zarvane/usr"})
        ASSERT_EQ(::chmod(way, 0755), 0);
    ToolOptions user;
    user.as_uid = 1000;
    for (const std::string &command :
         {"cat " + kUserHolds, "echo 'demo/tool 2.0.0' > " + kUserHolds, "rm -f " + kUserHolds,
          std::string("ls /zarvane/usr/lock"),
          std::string("echo 'demo/lib 1.0.0' > /zarvane/usr/lock/1001.holds")}) {
        SCOPED_TRACE(command);
        ToolRun run = run_program("/bin/sh", "sh", {"-c", command}, user);
        EXPECT_NE(run.status, 0) << run;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(read_file(kUserHolds), "demo/tool 1.0.0\n");
    EXPECT_FALSE(exists("/zarvane/usr/lock/1001.holds"));
}

} // namespace
