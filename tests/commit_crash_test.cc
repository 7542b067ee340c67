// A commit cut short at every point where it changes the disk loses
// nothing: the next start, followed by an abort or a commit, leaves the
// live istore wholly as it was before the interrupted commit or wholly as
// that commit would have left it.
//
// The transaction runs in a child process, cut short at the crash points
// of support/crash_points.h (owner and mode changes among them).
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/crash_points.h"
#include "support/one_core.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "transaction/generation.h"
#include "transaction/stage_paths.h"
#include "zarvane.h"

using namespace zvtest;
using namespace zvtest::crash;

namespace {

enum class Finish { Abort, Commit };

class CommitCrash : public ::testing::Test {
protected:
    // The istore before the transaction: two packages, linked.
    static void set_up_istore()
    {
        for (const auto &entry : std::filesystem::directory_iterator("/zarvane"))
            std::filesystem::remove_all(entry.path());
        make_user_istore();
        zv_context live = live_context();
        install_by_hand(live, "core", "base", "1.0.0",
                        {{"usr/bin/base", "base"}, {"usr/share/base/data", "data"}});
        install_by_hand(live, "extra", "old", "0.9.0", {{"usr/bin/old", "old"}});
    }

    // The transaction, in a child: install a package and remove one in a
    // stage, then commit with the crash armed at call `crash_at` (0: no
    // crash). Returns the child's status: the commit's result, or
    // kCrashed.
    static int run_transaction(long crash_at)
    {
        return run_in_child([crash_at] {
            if (!pin_to_one_core())
                return 13;
            zv_context stage;
            if (zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000) != 0)
                return 10;
            add_version(stage.store, "core", "tool", "2.0.0",
                        {{"usr/bin/tool", "tool"}, {"etc/tool.conf", "conf"}});
            if (zv_rebuild_index(&stage) != 0)
                return 11;
            if (zv_remove_pkg(&stage, "old", "extra") != 0)
                return 12;
            g_seen = 0;
            g_crash_at = crash_at;
            g_armed = true;
            int rc = zv_commit_transaction(&stage);
            g_armed = false;
            return rc;
        });
    }

    static int finish(Finish how)
    {
        zv_context ctx;
        int rc = zv_init_stage_context(&ctx, ZV_SCOPE_USR, 1000);
        if (rc != 0)
            return 100 + rc;
        return how == Finish::Abort ? zv_abort_transaction(&ctx) : zv_commit_transaction(&ctx);
    }
};

} // namespace

TEST_F(CommitCrash, EveryCrashPointLeavesTheWholeStateBeforeOrAfter)
{
    set_up_istore();
    const zv_context live = live_context();
    const IstoreState before = istore_state(live);
    ASSERT_EQ(run_transaction(0), 0);
    const IstoreState after = istore_state(live);
    ASSERT_NE(before, after);
    ASSERT_EQ(after.index, (std::vector<std::string>{"core::base::1.0.0", "core::tool::2.0.0"}));

    int tried = 0, survived = 0, saw_before = 0, saw_after = 0;
    long points = 0;
    for (Finish how : {Finish::Abort, Finish::Commit}) {
        for (long n = 1;; ++n) {
            set_up_istore();
            ASSERT_EQ(istore_state(live), before);
            int rc = run_transaction(n);
            if (rc == 0) {
                points = n - 1;
                break;
            }
            ASSERT_EQ(rc, kCrashed) << "crash point " << n;
            ++tried;
            SCOPED_TRACE("crash after disk change " + std::to_string(n) +
                         (how == Finish::Abort ? ", then abort" : ", then commit"));
            EXPECT_EQ(finish(how), 0);
            IstoreState now = istore_state(live);
            bool whole = now == before || now == after;
            EXPECT_TRUE(whole) << describe(now);
            EXPECT_FALSE(exists("/zarvane/usr/old/1000"));
            EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
            if (whole) {
                ++survived;
                ++(now == before ? saw_before : saw_after);
            }
        }
    }
    std::printf("crash points survived / crash points tried: %d / %d "
                "(%ld points in the commit, each followed by abort and by commit; "
                "%d ended as before, %d as after)\n",
                survived, tried, points, saw_before, saw_after);
    RecordProperty("crash_points_survived", survived);
    RecordProperty("crash_points_tried", tried);
    EXPECT_EQ(survived, tried);
    // The marker, the six renames and the marker's removal at least.
    EXPECT_GE(points, 8);
    EXPECT_GT(saw_before, 0);
    EXPECT_GT(saw_after, 0);
}

namespace {

enum class Ending { Commit, Abort };

class SpareCrash : public CommitCrash {
protected:
    static constexpr const char *kTool = "/tmp/tool.tar.gz";
    static constexpr const char *kFirst = "/tmp/first.tar.gz";

    // The istore of CommitCrash, then a committed transaction that leaves
    // a spare for the next one.
    static void set_up_with_spare()
    {
        set_up_istore();
        zv_context stage;
        ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
        ASSERT_EQ(zv_install_pkg(&stage, kFirst), 0);
        ASSERT_EQ(zv_commit_transaction(&stage), 0);
        ASSERT_TRUE(exists("/zarvane/usr/lock/1000.journal"));
    }

    // The transaction, in a child, armed from its start to its end: the
    // stage is the spare, a package is installed and one removed in it,
    // the index rebuild waits for the commit; then commit or abort.
    static int run_transaction(long crash_at, Ending ending)
    {
        return run_in_child([crash_at, ending] {
            if (!pin_to_one_core())
                return 13;
            g_seen = 0;
            g_crash_at = crash_at;
            g_armed = true;
            zv_context stage;
            if (zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000) != 0)
                return 10;
            if (zv_defer_index_rebuild(&stage) != 0 || zv_install_pkg(&stage, kTool) != 0 ||
                zv_remove_pkg(&stage, "old", "extra") != 0)
                return 11;
            int rc = ending == Ending::Commit ? zv_commit_transaction(&stage)
                                              : zv_abort_transaction(&stage);
            g_armed = false;
            return rc;
        });
    }
};

} // namespace

// The same for a transaction whose stage is the spare the one before it
// kept, cut short anywhere from its start to the end of its commit or of
// its abort: the live istore is wholly before or after, and whatever is
// left of the spare, the next start's stage holds what the live trees do.
TEST_F(SpareCrash, EveryCrashPointFromTheStartToTheEnd)
{
    write_package(kFirst, {manifest_member("first", "1.0.0", "core"),
                           file_member("first-1.0.0/files/usr/bin/first", "first")});
    write_package(kTool, {manifest_member("tool", "2.0.0", "core"),
                          file_member("tool-2.0.0/files/usr/bin/tool", "tool"),
                          file_member("tool-2.0.0/files/usr/share/tool/data", "data")});
    set_up_with_spare();
    const zv_context live = live_context();
    const IstoreState before = istore_state(live);
    ASSERT_EQ(run_transaction(0, Ending::Commit), 0);
    const IstoreState after = istore_state(live);
    ASSERT_NE(before, after);

    int tried = 0, survived = 0;
    for (Ending ending : {Ending::Commit, Ending::Abort}) {
        for (Finish how : {Finish::Abort, Finish::Commit}) {
            for (long n = 1;; ++n) {
                set_up_with_spare();
                int rc = run_transaction(n, ending);
                if (rc == 0)
                    break;
                ASSERT_EQ(rc, kCrashed) << "crash point " << n;
                ++tried;
                SCOPED_TRACE("crash after disk change " + std::to_string(n) + " of a transaction that " +
                             (ending == Ending::Commit ? "commits" : "aborts") + ", then " +
                             (how == Finish::Abort ? "abort" : "commit"));
                EXPECT_EQ(finish(how), 0);
                IstoreState now = istore_state(live);
                bool whole = now == before || (ending == Ending::Commit && now == after);
                EXPECT_TRUE(whole) << describe(now);
                EXPECT_FALSE(exists("/zarvane/usr/old/1000"));
                EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
                bool mirrors = stage_mirrors_live();
                EXPECT_TRUE(mirrors);
                survived += whole && mirrors;
            }
        }
    }
    std::printf("crash points survived / tried from the start of a stage taken from the spare: "
                "%d / %d\n", survived, tried);
    EXPECT_EQ(survived, tried);
    EXPECT_GT(tried, 40);
}

// What a commit keeps for a rollback, cut short anywhere: a kept change
// that the live istore counts as its own is always the change that made
// the live state, never the one before it.
TEST_F(SpareCrash, KeptChangeIsAlwaysTheOneThatMadeTheLiveState)
{
    write_package(kFirst, {manifest_member("first", "1.0.0", "core"),
                           file_member("first-1.0.0/files/usr/bin/first", "first")});
    write_package(kTool, {manifest_member("tool", "2.0.0", "core"),
                          file_member("tool-2.0.0/files/usr/bin/tool", "tool")});
    set_up_with_spare();
    const zv_context live = live_context();
    const IstoreState before = istore_state(live);
    zv::txn::TxnPaths paths;
    ASSERT_TRUE(zv::txn::txn_paths(ZV_SCOPE_USR, 1000, paths));
    zv::txn::Generation first;
    ASSERT_TRUE(zv::txn::read_generation(paths, first));

    int tried = 0;
    for (long n = 1;; ++n) {
        set_up_with_spare();
        int rc = run_transaction(n, Ending::Commit);
        if (rc == 0)
            break;
        ASSERT_EQ(rc, kCrashed) << "crash point " << n;
        ++tried;
        SCOPED_TRACE("crash after disk change " + std::to_string(n));
        EXPECT_EQ(finish(Finish::Commit), 0);
        zv::txn::Generation kept;
        if (!zv::txn::read_generation(paths, kept) || !zv::txn::generation_is_live(paths, kept))
            continue;
        if (istore_state(live) == before)
            EXPECT_EQ(kept.sequence, first.sequence);
        else
            EXPECT_GT(kept.sequence, first.sequence);
    }
    std::printf("crash points tried of a commit that keeps its change: %d\n", tried);
    EXPECT_GT(tried, 40);
}

