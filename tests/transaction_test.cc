// Transactions: the lock, the stage, commit with its roll back, abort, and
// the recovery of a commit that was interrupted.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/planted_link_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

// Runs before every rename of the process, the library's included; a
// false result makes that rename fail with EIO instead.
std::function<bool(const std::string &from)> g_before_rename;

} // namespace

extern "C" int rename(const char *from, const char *to) noexcept
{
    using Fn = int (*)(const char *, const char *);
    static Fn real_rename = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
    if (g_before_rename && !g_before_rename(from)) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}

namespace {

const std::string kStage = "/zarvane/usr/stage/1000";
const std::string kOld = "/zarvane/usr/old/1000";
const std::string kMarker = kOld + "/commit-in-progress";

// Whether another start on the istore would get its lock.
bool lock_is_free(int scope = ZV_SCOPE_USR, uint32_t uid = 1000)
{
    zv_context probe;
    probe.scope = scope;
    probe.uid = uid;
    probe.lock_fd = -1;
    if (zv_begin_transaction(&probe) != 0)
        return false;
    ::close(probe.lock_fd);
    return true;
}

// A user istore holding core/base-1.0.0, linked.
class Txn : public ::testing::Test {
protected:
    void TearDown() override { g_before_rename = nullptr; }
    void SetUp() override
    {
        make_user_istore();
        install_by_hand(live, "core", "base", "1.0.0",
                        {{"usr/bin/base", "base"}, {"share/doc/base/README", "read me"}});
        before = istore_state(live);
    }

    // Starts a stage and installs core/tool-2.0.0 into it.
    void stage_tool(zv_context &stage)
    {
        ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
        install_by_hand(stage, "core", "tool", "2.0.0", {{"usr/bin/tool", "tool"}});
    }

    zv_context live = live_context();
    IstoreState before;
};

} // namespace

TEST(TxnResults, NullContextAndUnknownScopeGive7)
{
    EXPECT_EQ(zv_init_stage_context(nullptr, ZV_SCOPE_USR, 1000), 7);
    EXPECT_EQ(zv_begin_transaction(nullptr), 7);
    EXPECT_EQ(zv_commit_transaction(nullptr), 7);
    EXPECT_EQ(zv_abort_transaction(nullptr), 7);

    zv_context ctx;
    EXPECT_EQ(zv_init_stage_context(&ctx, 2, 1000), 7);
    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_EQ(zv_begin_transaction(&ctx), 7);
    ctx.lock_fd = 0; // pretend a lock: the scope alone refuses
    EXPECT_EQ(zv_commit_transaction(&ctx), 7);
    EXPECT_EQ(zv_abort_transaction(&ctx), 7);
    EXPECT_FALSE(exists("/zarvane/usr/lock"));
}

TEST_F(Txn, CommitRefusesLiveAndUnlockedContexts)
{
    EXPECT_EQ(zv_commit_transaction(&live), 7);
    zv_context stage;
    stage_tool(stage);
    ::close(stage.lock_fd);
    stage.lock_fd = -1;
    EXPECT_EQ(zv_commit_transaction(&stage), 7);
    EXPECT_EQ(istore_state(live), before);
    EXPECT_TRUE(is_dir(kStage + "/store/core/tool"));
}

TEST_F(Txn, SecondStartOnTheSameIstoreGives1)
{
    zv_context first;
    stage_tool(first);
    const std::vector<std::string> stage_before = tree(kStage);
    const ino_t stage_inode = inode_of(kStage);

    zv_context second;
    EXPECT_EQ(zv_init_stage_context(&second, ZV_SCOPE_USR, 1000), 1);
    EXPECT_EQ(second.lock_fd, -1);
    EXPECT_EQ(run_in_child([] {
                  zv_context other;
                  return zv_init_stage_context(&other, ZV_SCOPE_USR, 1000);
              }),
              1);
    EXPECT_EQ(tree(kStage), stage_before);
    EXPECT_EQ(inode_of(kStage), stage_inode);

    zv_context other_user;
    EXPECT_EQ(zv_init_stage_context(&other_user, ZV_SCOPE_USR, 1001), 0);
    EXPECT_EQ(zv_abort_transaction(&other_user), 0);
    EXPECT_EQ(zv_abort_transaction(&first), 0);
}

TEST(TxnStart, WithoutALiveIstoreCommitFailsAndAbortCleansUp)
{
    zv_context ctx;
    ASSERT_EQ(zv_init_stage_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(ctx.staged, 1);
    EXPECT_STREQ(ctx.root, "/zarvane");
    EXPECT_EQ(std::string(ctx.index), kStage + "/index");
    EXPECT_EQ(std::string(ctx.store), kStage + "/store");
    EXPECT_EQ(std::string(ctx.links), kStage + "/links");
    EXPECT_EQ(tree(kStage), (std::vector<std::string>{"index/", "links/", "store/"}));
    EXPECT_EQ(mode_of(kStage + "/store"), 0700u);
    EXPECT_EQ(owner_of(kStage), 1000u);
    EXPECT_EQ(mode_of("/zarvane/usr/lock/1000.lock"), 0600u);

    EXPECT_EQ(zv_commit_transaction(&ctx), 4);
    EXPECT_GE(ctx.lock_fd, 0);
    EXPECT_FALSE(lock_is_free());
    EXPECT_TRUE(is_dir(kStage + "/index"));
    EXPECT_FALSE(exists(kMarker));

    EXPECT_EQ(zv_abort_transaction(&ctx), 0);
    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_FALSE(exists(kStage));
    EXPECT_TRUE(lock_is_free());
}

TEST_F(Txn, CommitPublishesTheStageAndEndsTheTransaction)
{
    zv_context stage;
    stage_tool(stage);
    EXPECT_EQ(owner_of(kStage), 1000u);
    // The stage shares the live files.
    EXPECT_EQ(inode_of(kStage + "/store/core/base/base-1.0.0/usr/bin/base"),
              inode_of(std::string(live.store) + "/core/base/base-1.0.0/usr/bin/base"));

    Captured out = capture([&] { EXPECT_EQ(zv_commit_transaction(&stage), 0); });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(stage.lock_fd, -1);
    EXPECT_EQ(stage.staged, 1);
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kStage));
    EXPECT_TRUE(exists("/zarvane/usr/lock/1000.lock"));
    EXPECT_TRUE(lock_is_free());

    const std::string tool = std::string(live.store) + "/core/tool/tool-2.0.0/usr/bin/tool";
    EXPECT_EQ(read_file(tool), "tool");
    EXPECT_EQ(link_target(std::string(live.links) + "/bin/tool"), tool);
    EXPECT_EQ(owner_of(std::string(live.links) + "/bin/tool"), 1000u);
    EXPECT_TRUE(is_symlink(std::string(live.links) + "/bin/base"));
    EXPECT_EQ(current_index(live.index),
              (std::vector<std::string>{"core::base::1.0.0", "core::tool::2.0.0"}));

    EXPECT_EQ(zv_commit_transaction(&stage), 7);
}

TEST_F(Txn, AbortLeavesTheLiveIstoreUnchanged)
{
    zv_context stage;
    stage_tool(stage);
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_EQ(stage.lock_fd, -1);
    EXPECT_FALSE(exists(kStage));
    EXPECT_EQ(istore_state(live), before);
    EXPECT_TRUE(lock_is_free());
    // A context without the lock removes nothing: the stage may be
    // another transaction's.
    zv_context holder;
    ASSERT_EQ(zv_init_stage_context(&holder, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_TRUE(is_dir(kStage + "/store"));
    EXPECT_EQ(zv_abort_transaction(&holder), 0);
    // Aborting when the stage is already gone still releases the lock.
    ASSERT_EQ(zv_init_stage_context(&holder, ZV_SCOPE_USR, 1000), 0);
    ASSERT_EQ(std::system("rm -rf /zarvane/usr/stage/1000"), 0);
    EXPECT_EQ(zv_abort_transaction(&holder), 0);
    EXPECT_TRUE(lock_is_free());
}

TEST(TxnSystem, LockFileSharesTheUserLockDirectory)
{
    make_sys_istore();
    zv_context ctx;
    ASSERT_EQ(zv_init_stage_context(&ctx, ZV_SCOPE_SYS, 0), 0);
    EXPECT_EQ(std::string(ctx.store), "/zarvane/sys/stage/store");
    EXPECT_EQ(mode_of("/zarvane/usr/lock/sys.lock"), 0600u);
    EXPECT_FALSE(exists("/zarvane/sys/lock"));
    EXPECT_FALSE(lock_is_free(ZV_SCOPE_SYS, 0));
    EXPECT_TRUE(lock_is_free(ZV_SCOPE_USR, 0));

    install_by_hand(ctx, "core", "tool", "1.0.0", {{"usr/bin/tool", "tool"}});
    EXPECT_EQ(zv_commit_transaction(&ctx), 0);
    EXPECT_EQ(link_target("/zarvane/sys/links/bin/tool"),
              "/zarvane/sys/store/core/tool/tool-1.0.0/usr/bin/tool");
    EXPECT_FALSE(exists("/zarvane/sys/stage"));
    EXPECT_FALSE(exists("/zarvane/sys/old"));
}

TEST(TxnCommit, StageOnAnotherFileSystemGives8AndKeepsTheLock)
{
    ASSERT_EQ(zv_mkdir(&zv_root), 0);
    mkdirs("/zarvane/usr/stage", 0700);
    mount_tmpfs("/zarvane/usr/stage");
    zv_context ctx;
    ASSERT_EQ(zv_init_stage_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(zv_commit_transaction(&ctx), 8);
    EXPECT_GE(ctx.lock_fd, 0);
    EXPECT_FALSE(lock_is_free());
    EXPECT_FALSE(exists(kOld));
    EXPECT_EQ(zv_abort_transaction(&ctx), 0);
}

// The change is committed all the same: old and stage directories go, the
// lock is released, and the result says that the links are incomplete.
TEST_F(Txn, FailingRelinkCommitsAndSaysTheLinksAreIncomplete)
{
    zv_context stage;
    stage_tool(stage);
    // A mount point survives the relink's removal of the links tree.
    mount_tmpfs(std::string(stage.links) + "/busy");
    Captured out = capture([&] { EXPECT_EQ(zv_commit_transaction(&stage), 9); });
    EXPECT_NE(out.out.find("Post-commit relink incomplete for uid 1000\n"), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("[x]"), std::string::npos);
    EXPECT_EQ(stage.lock_fd, -1);
    EXPECT_TRUE(lock_is_free());
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kStage));
    EXPECT_TRUE(is_dir(std::string(live.store) + "/core/tool/tool-2.0.0"));
}

TEST_F(Txn, StaleStageIsRebuilt)
{
    mkdirs(kStage + "/store/junk/junk/junk-1.0.0", 0700);
    write_file(kStage + "/leftover", "x");
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    EXPECT_FALSE(exists(kStage + "/leftover"));
    EXPECT_FALSE(exists(kStage + "/store/junk"));
    EXPECT_EQ(tree(stage.store), tree(live.store));
    EXPECT_EQ(tree(stage.links), tree(live.links));
    EXPECT_EQ(list_dir(stage.index), list_dir(live.index));
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
}

TEST_F(Txn, HiddenEntriesInAStageGoWithIt)
{
    zv_context stage;
    stage_tool(stage);
    mkdirs(kStage + "/store/.partial/.x");
    write_file(kStage + "/store/.partial/.x/.f", "");
    write_file(kStage + "/.hidden", "");
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_FALSE(exists(kStage));
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(tree(stage.store), tree(live.store));
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_EQ(istore_state(live), before);
}

// A rename that fails part way undoes the ones before it: the live trees
// and the stage trees are back where they were, and the lock is held.
TEST_F(Txn, FailedRenameRollsBackEveryTree)
{
    for (int failing = 1; failing <= 6; ++failing) {
        SCOPED_TRACE(failing);
        const std::vector<std::string> live_inodes = {
            std::to_string(inode_of(live.index)), std::to_string(inode_of(live.store)),
            std::to_string(inode_of(live.links))};
        zv_context stage;
        stage_tool(stage);
        const std::vector<std::string> stage_tree = tree(kStage);
        int renames = 0;
        g_before_rename = [&](const std::string &) { return ++renames != failing; };

        EXPECT_EQ(zv_commit_transaction(&stage), 4);
        g_before_rename = nullptr;
        EXPECT_EQ(renames, 2 * failing - 1); // the failing one, and one undo for each before
        EXPECT_GE(stage.lock_fd, 0);
        EXPECT_EQ(istore_state(live), before);
        EXPECT_EQ(live_inodes, (std::vector<std::string>{std::to_string(inode_of(live.index)),
                                                         std::to_string(inode_of(live.store)),
                                                         std::to_string(inode_of(live.links))}));
        EXPECT_EQ(tree(kStage), stage_tree);
        EXPECT_FALSE(exists(kOld));
        EXPECT_EQ(zv_abort_transaction(&stage), 0);
        EXPECT_TRUE(lock_is_free());
    }
}

// The stage directory is the user's, who may replace the trees in it.
// Only the trees the start made may become live: anything else (a link, a
// directory of the user's, nothing) fails the commit before anything
// moves, and the live trees stay.
TEST_F(Txn, StageTreeNotAsTheStartMadeItFailsTheCommit)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> replace;
    } cases[] = {
        {"link", [](const std::string &tree) { swap_for_link_as_user(tree, "/tmp/out"); }},
        {"user's directory",
         [](const std::string &tree) {
             as_user([&] {
                 return ::rename(tree.c_str(), (tree + ".moved").c_str()) == 0
                        && ::mkdir(tree.c_str(), 0700) == 0;
             });
         }},
        {"missing",
         [](const std::string &tree) {
             ASSERT_EQ(std::system(("rm -rf " + tree).c_str()), 0);
         }},
    };
    mkdirs("/tmp/out", 0755);
    for (const Case &c : cases) {
        for (const char *name : {"index", "store", "links"}) {
            SCOPED_TRACE(std::string(c.what) + " at " + name);
            zv_context stage;
            stage_tool(stage);
            let_user_reach_own_trees();
            c.replace(kStage + "/" + name);
            const std::vector<std::string> stage_tree = tree(kStage);

            EXPECT_EQ(zv_commit_transaction(&stage), 4);
            EXPECT_GE(stage.lock_fd, 0);
            EXPECT_EQ(istore_state(live), before);
            EXPECT_EQ(tree(kStage), stage_tree);
            EXPECT_FALSE(exists(kOld));
            EXPECT_EQ(zv_abort_transaction(&stage), 0);
        }
    }
    EXPECT_EQ(tree("/tmp/out"), std::vector<std::string>{});
    for (const std::string path : {live.index, live.store, live.links})
        EXPECT_TRUE(is_dir(path)) << path;
}

// A stage tree swapped for a link after the commit examined it, just
// before its rename: the link that moved into the live place is moved
// back out with every rename before it.
TEST_F(Txn, StageTreeSwappedDuringTheCommitIsMovedBackOut)
{
    mkdirs("/tmp/out", 0755);
    for (const char *name : {"index", "store", "links"}) {
        SCOPED_TRACE(name);
        zv_context stage;
        stage_tool(stage);
        let_user_reach_own_trees();
        const std::string target = kStage + "/" + name;
        bool swapped = false;
        g_before_rename = [&](const std::string &from) {
            if (from == target && !swapped) {
                swapped = true;
                swap_for_link_as_user(target, "/tmp/out");
            }
            return true;
        };

        EXPECT_EQ(zv_commit_transaction(&stage), 4);
        g_before_rename = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_GE(stage.lock_fd, 0);
        EXPECT_EQ(istore_state(live), before);
        EXPECT_TRUE(is_symlink(target));
        EXPECT_FALSE(exists(kOld));
        EXPECT_EQ(zv_abort_transaction(&stage), 0);
    }
    EXPECT_EQ(tree("/tmp/out"), std::vector<std::string>{});
    for (const std::string path : {live.index, live.store, live.links})
        EXPECT_TRUE(is_dir(path)) << path;
}

// The state a commit leaves when it dies after its third rename: the live
// index is the stage's, the live store is under the old directory.
static void interrupt_after_third_rename(const zv_context &stage, const zv_context &live)
{
    mkdirs(kOld, 0700);
    write_file(kMarker, "");
    ASSERT_EQ(::rename(live.index, (kOld + "/index").c_str()), 0);
    ASSERT_EQ(::rename(stage.index, live.index), 0);
    ASSERT_EQ(::rename(live.store, (kOld + "/store").c_str()), 0);
}

TEST_F(Txn, StartRollsBackAnInterruptedSwap)
{
    zv_context stage;
    stage_tool(stage);
    interrupt_after_third_rename(stage, live);
    ::close(stage.lock_fd); // the process ends

    zv_context next;
    ASSERT_EQ(zv_init_stage_context(&next, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(istore_state(live), before);
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kStage + "/store/core/tool"));
    EXPECT_EQ(zv_commit_transaction(&next), 0);
    EXPECT_EQ(istore_state(live), before);
}

TEST_F(Txn, CommitRefusesAnUndoneSwapAndAbortRollsItBack)
{
    zv_context stage;
    stage_tool(stage);
    interrupt_after_third_rename(stage, live);
    const std::vector<std::string> old_tree = tree(kOld);
    const std::vector<std::string> live_index = list_dir(live.index);

    EXPECT_EQ(zv_commit_transaction(&stage), 4);
    EXPECT_EQ(tree(kOld), old_tree);
    EXPECT_EQ(list_dir(live.index), live_index);
    EXPECT_FALSE(exists(live.store));
    EXPECT_GE(stage.lock_fd, 0);

    EXPECT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_EQ(istore_state(live), before);
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kStage));
    EXPECT_TRUE(lock_is_free());
}

TEST_F(Txn, RollBackThatCannotCompleteLeavesEverythingForALaterStart)
{
    zv_context stage;
    stage_tool(stage);
    interrupt_after_third_rename(stage, live);
    ASSERT_EQ(::rename(stage.store, live.store), 0); // the fourth rename
    // Something in the stage's place for the store keeps the live store
    // from going back there.
    write_file(std::string(stage.store), "in the way");
    ::close(stage.lock_fd);
    const std::vector<std::string> old_tree = tree(kOld);

    zv_context next;
    EXPECT_EQ(zv_init_stage_context(&next, ZV_SCOPE_USR, 1000), 2);
    EXPECT_EQ(next.lock_fd, -1);
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(tree(kOld), old_tree);
    EXPECT_EQ(read_file(stage.store), "in the way");

    ASSERT_EQ(::unlink(stage.store), 0);
    ASSERT_EQ(zv_init_stage_context(&next, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(istore_state(live), before);
    EXPECT_FALSE(exists(kOld));
    EXPECT_EQ(zv_abort_transaction(&next), 0);
}

// Without the marker the swap had finished: the live trees stay, the links
// tree is rebuilt from the store and the old directory goes.
TEST_F(Txn, StartFinishesASwapThatEndedBeforeItsRelink)
{
    mkdirs(kOld + "/store/core/gone/gone-0.1.0", 0700);
    mkdirs(kOld + "/index", 0700);
    ASSERT_EQ(::unlink((std::string(live.links) + "/bin/base").c_str()), 0);

    zv_context next;
    ASSERT_EQ(zv_init_stage_context(&next, ZV_SCOPE_USR, 1000), 0);
    EXPECT_FALSE(exists(kOld));
    EXPECT_EQ(istore_state(live), before);
    EXPECT_EQ(zv_abort_transaction(&next), 0);
}

// An old directory left with hidden entries in it (by a commit of an
// earlier version) is cleared by the next start, and the commit goes on.
TEST_F(Txn, LeftoverOldDirectoryWithHiddenEntriesIsCleared)
{
    mkdirs(kOld + "/links/share/doc/dot", 0700);
    write_file(kOld + "/links/share/doc/dot/.keep", "");
    write_file(kOld + "/.keep", "");
    zv_context stage;
    stage_tool(stage);
    EXPECT_FALSE(exists(kOld));
    EXPECT_EQ(zv_commit_transaction(&stage), 0);
    EXPECT_FALSE(exists(kOld));
    EXPECT_TRUE(is_dir(std::string(live.store) + "/core/tool/tool-2.0.0"));
}

// One that holds what no removal can take (a mount point) stops the
// commit before anything moves.
TEST_F(Txn, OldDirectoryThatCannotBeRemovedFailsTheCommit)
{
    zv_context stage;
    stage_tool(stage);
    mkdirs(kOld, 0700);
    mount_tmpfs(kOld + "/busy");
    EXPECT_EQ(zv_commit_transaction(&stage), 4);
    EXPECT_EQ(istore_state(live), before);
    EXPECT_TRUE(is_dir(kOld + "/busy"));
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
}

namespace {

// Every entry below `root` with what a user can see of it: kind, target,
// owner, group and mode.
std::vector<std::string> links_in_detail(const std::string &root)
{
    std::vector<std::string> out;
    for (const std::string &entry : tree(root)) {
        std::string path = root + "/" + entry.substr(0, entry.find(" -> "));
        if (path.back() == '/')
            path.pop_back();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            out.push_back(entry + " <gone>");
        else
            out.push_back(entry + " " + std::to_string(st.st_uid) + ":" +
                          std::to_string(st.st_gid) + " " + std::to_string(st.st_mode));
    }
    return out;
}

} // namespace

// The commit relinks into the stage's mirror of the links tree: whatever
// stands there that a rebuild would not make goes, the links that are
// right stay (the same files), and the tree ends as a rebuild from the
// store leaves it.
TEST_F(Txn, CommitLeavesTheLinksTreeARebuildMakes)
{
    zv_context stage;
    stage_tool(stage);
    // A second version that publishes a path of the first.
    install_by_hand(stage, "core", "alt", "1.0.0", {{"usr/bin/base", "alt"}});
    const std::string links = stage.links;
    ASSERT_EQ(::symlink("/nowhere", (links + "/bin/stray").c_str()), 0);
    ASSERT_EQ(::symlink("/wrong", (links + "/bin/tool").c_str()), 0);
    ASSERT_EQ(::unlink((links + "/share/doc/base/README").c_str()), 0);
    write_file(links + "/share/doc/base/README", "a file, not a link");
    ASSERT_EQ(::chmod((links + "/share/doc").c_str(), 0700), 0);
    mkdirs(links + "/share/extra/deep");
    ASSERT_EQ(::symlink("/x", (links + "/share/extra/deep/l").c_str()), 0);
    mkdirs(links + "/lib");
    ASSERT_EQ(::chown((links + "/lib").c_str(), 1000, 1000), 0);
    write_file(links + "/.hidden", "");
    ASSERT_EQ(::mkfifo((links + "/bin/fifo").c_str(), 0600), 0);

    ASSERT_EQ(zv_commit_transaction(&stage), 0);
    const std::vector<std::string> committed = links_in_detail(live.links);
    ASSERT_EQ(zv_relink_store(&live), 0);
    EXPECT_EQ(committed, links_in_detail(live.links));
    for (const char *gone : {"/bin/stray", "/bin/fifo", "/share/extra", "/.hidden", "/lib"})
        EXPECT_FALSE(exists(std::string(live.links) + gone)) << gone;
    EXPECT_EQ(link_target(std::string(live.links) + "/bin/tool"),
              std::string(live.store) + "/core/tool/tool-2.0.0/usr/bin/tool");
    EXPECT_EQ(owner_of(std::string(live.links) + "/share/doc/base/README"), 1000u);
    EXPECT_EQ(mode_of(std::string(live.links) + "/share/doc"), 0755u);
}

// A link already right is the same file after the commit: the mirror
// carried it by a hard link and the relink kept it.
TEST_F(Txn, CommitKeepsTheLinksThatAreRight)
{
    const std::string base = std::string(live.links) + "/bin/base";
    const ino_t before_commit = inode_of(base);
    zv_context stage;
    stage_tool(stage);
    EXPECT_EQ(inode_of(std::string(stage.links) + "/bin/base"), before_commit);
    ASSERT_EQ(zv_commit_transaction(&stage), 0);
    EXPECT_EQ(inode_of(base), before_commit);
    EXPECT_EQ(owner_of(base), 1000u);
}

// The lock for work on the live trees: taken with the recovery of an
// interrupted commit, no stage built, released by an abort.
TEST_F(Txn, LiveLockRecoversAnInterruptedSwapWithoutAStage)
{
    zv_context stage;
    stage_tool(stage);
    interrupt_after_third_rename(stage, live);
    ::close(stage.lock_fd); // the process ends
    ASSERT_EQ(std::system(("rm -rf " + kStage).c_str()), 0);

    zv_context locked;
    ASSERT_EQ(zv_lock_live_context(&locked, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(locked.staged, 0);
    EXPECT_STREQ(locked.links, live.links);
    EXPECT_GE(locked.lock_fd, 0);
    EXPECT_FALSE(lock_is_free());
    EXPECT_EQ(istore_state(live), before);
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kStage + "/store"));

    zv_context second;
    EXPECT_EQ(zv_lock_live_context(&second, ZV_SCOPE_USR, 1000), 1);
    EXPECT_EQ(zv_init_stage_context(&second, ZV_SCOPE_USR, 1000), 1);
    EXPECT_EQ(zv_abort_transaction(&locked), 0);
    EXPECT_EQ(locked.lock_fd, -1);
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(istore_state(live), before);
    EXPECT_FALSE(exists(kStage));

    EXPECT_EQ(zv_lock_live_context(nullptr, ZV_SCOPE_USR, 1000), 7);
    EXPECT_EQ(zv_lock_live_context(&second, 2, 1000), 7);
}

// A swap that cannot be rolled back keeps everything for a later try, and
// the lock is not held.
TEST_F(Txn, LiveLockRefusedWhenTheRollBackFails)
{
    zv_context stage;
    stage_tool(stage);
    interrupt_after_third_rename(stage, live);
    ::close(stage.lock_fd);
    // The stage tree in the live index's place has nowhere to go back to.
    ASSERT_EQ(std::system(("rm -rf " + kStage + " && touch " + kStage).c_str()), 0);

    zv_context locked;
    EXPECT_EQ(zv_lock_live_context(&locked, ZV_SCOPE_USR, 1000), 2);
    EXPECT_EQ(locked.lock_fd, -1);
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(exists(kMarker));
    EXPECT_TRUE(is_dir(kOld + "/index"));
    ASSERT_EQ(::unlink(kStage.c_str()), 0);
}
