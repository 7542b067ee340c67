// A transaction killed at any moment while its walks run on several
// threads (the stage's mirror, the commit, the removal of the old trees)
// loses nothing: the next start, followed by an abort or a commit, leaves
// the live istore wholly as it was before or wholly as the commit would
// have left it. Where the crash test places its crashes one call after
// another on one core, this one kills threaded transactions (SIGKILL from
// outside, at moments spread over their run).
#include <chrono>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "base/worker_threads.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

constexpr int kPackages = 60;
constexpr int kFilesPerPackage = 40;

// An istore of many packages, each with its files spread over a few
// directories, so that every walk of a commit has subtrees to share out.
void set_up_istore()
{
    for (const auto &entry : std::filesystem::directory_iterator("/zarvane"))
        std::filesystem::remove_all(entry.path());
    make_user_istore();
    zv_context live = live_context();
    for (int p = 0; p < kPackages; ++p) {
        std::vector<std::pair<std::string, std::string>> files;
        std::string name = "pkg" + std::to_string(p);
        for (int f = 0; f < kFilesPerPackage; ++f)
            files.emplace_back("usr/share/" + name + "/d" + std::to_string(f % 5) + "/f" +
                                   std::to_string(f),
                               name);
        add_version(live.store, p % 2 ? "core" : "extra", name, "1.0.0", files);
    }
    ASSERT_EQ(zv_rebuild_index(&live), 0);
    ASSERT_EQ(zv_relink_store(&live), 0);
}

// The same, then one committed transaction, which keeps a spare: the next
// transaction's stage is that spare.
void set_up_istore_with_spare()
{
    set_up_istore();
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    add_version(stage.store, "core", "first", "1.0.0", {{"usr/bin/first", "first"}});
    ASSERT_EQ(zv_rebuild_index(&stage), 0);
    ASSERT_EQ(zv_commit_transaction(&stage), 0);
}

// The transaction, in a child that tells `ready` when it begins: the
// stage mirrored, a package installed and one removed in it, then the
// commit.
pid_t start_transaction(int ready)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    char go = 'c';
    if (::write(ready, &go, 1) != 1)
        ::_exit(12);
    zv_context stage;
    if (zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000) != 0)
        ::_exit(10);
    add_version(stage.store, "core", "tool", "2.0.0",
                {{"usr/bin/tool", "tool"}, {"etc/tool.conf", "conf"}});
    if (zv_rebuild_index(&stage) != 0 || zv_remove_pkg(&stage, "pkg3", "core") != 0)
        ::_exit(11);
    ::_exit(zv_commit_transaction(&stage) == 0 ? 0 : 13);
}

// Runs one transaction; with `kill_after`, kills it that long after it
// began. Returns the child's wait status and, without a kill, how long
// the transaction took.
int run_transaction(std::chrono::microseconds *kill_after, std::chrono::microseconds *took)
{
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = start_transaction(pipe_fds[1]);
    ::close(pipe_fds[1]);
    char go;
    bool began = ::read(pipe_fds[0], &go, 1) == 1;
    ::close(pipe_fds[0]);
    auto start = std::chrono::steady_clock::now();
    if (began && kill_after) {
        std::this_thread::sleep_for(*kill_after);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (took)
        *took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    return status;
}

int finish(bool commit)
{
    zv_context ctx;
    int rc = zv_init_stage_context(&ctx, ZV_SCOPE_USR, 1000);
    if (rc != 0)
        return 100 + rc;
    return commit ? zv_commit_transaction(&ctx) : zv_abort_transaction(&ctx);
}

} // namespace

namespace {

// `runs` transactions killed at moments spread over one's length; with
// `next_stage`, the stage started after each must hold what the live
// trees hold.
void kill_anywhere(void (*set_up)(), int runs, bool next_stage)
{
    if (zv::usable_cores() < 2)
        GTEST_SKIP() << "one core: the crash test covers the commit working alone";
    set_up();
    const zv_context live = live_context();
    const IstoreState before = istore_state(live);
    std::chrono::microseconds took{0};
    int status = run_transaction(nullptr, &took);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const IstoreState after = istore_state(live);
    ASSERT_NE(before, after);

    // Kill moments spread evenly on a log scale from the first
    // microseconds to a little past the transaction's length, so that
    // they land in the mirror, around the renames, in the relink and the
    // removals, and a few after the end.
    std::mt19937 random(19);
    std::uniform_real_distribution<double> moment(std::log(10.0),
                                                  std::log(took.count() * 1.25 + 10));
    int killed = 0, saw_before = 0, saw_after = 0;
    const int kRuns = runs;
    for (int run = 0; run < kRuns; ++run) {
        set_up();
        ASSERT_EQ(istore_state(live), before);
        std::chrono::microseconds at{static_cast<long>(std::exp(moment(random)))};
        status = run_transaction(&at, nullptr);
        killed += WIFSIGNALED(status) ? 1 : 0;
        bool commit = run % 2 == 1;
        SCOPED_TRACE("killed " + std::to_string(at.count()) + " us into the transaction, then " +
                     (commit ? "commit" : "abort"));
        EXPECT_EQ(finish(commit), 0);
        IstoreState now = istore_state(live);
        EXPECT_TRUE(now == before || now == after) << describe(now);
        EXPECT_FALSE(exists("/zarvane/usr/old/1000"));
        EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
        if (next_stage) {
            EXPECT_TRUE(stage_mirrors_live());
        }
        saw_before += now == before;
        saw_after += now == after;
    }
    std::printf("threaded transactions killed: %d of %d runs (transaction %lld us; %d ended as before, "
                "%d as after)\n",
                killed, kRuns, static_cast<long long>(took.count()), saw_before, saw_after);
    EXPECT_GT(killed, 0);
}

} // namespace

TEST(CommitKill, AThreadedCommitKilledAnywhereLeavesTheWholeStateBeforeOrAfter)
{
    kill_anywhere(set_up_istore, 48, false);
}

// The same for a transaction whose stage is the spare that the one before
// it kept.
TEST(CommitKill, AThreadedTransactionFromTheSpareKilledAnywhereLeavesTheWholeState)
{
    kill_anywhere(set_up_istore_with_spare, 24, true);
}
