// A checked restore cut short at any point leaves the istore absent or
// complete, and nothing behind once the next operation on the uid has run.
//
// The crash test places a crash after each call through which the restore
// changes the disk, one after another on one core; the kill test kills
// restores that inflate on several threads from outside, at moments
// spread over their run. After each, the istore is either missing its
// index (so that every tool takes it for absent) or whole, owned as a
// live istore is; and the next operation of zvstore or of the library
// either restores it or finds the complete one, and removes every private
// directory the restore left.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/crash_points.h"
#include "support/one_core.h"
#include "support/restore_helpers.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "base/unique_fd.h"
#include "base/worker_threads.h"
#include "zarvane_check.h"

using namespace zvtest;

namespace {

int restore_in_process()
{
    zv::UniqueFd fd(::open(kRestoreBackup.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 100;
    return zv_restore_checked(1000, fd.get(), nullptr, nullptr, nullptr, nullptr);
}

// What comes after a restore that was cut short.
enum class Next { Restore, ToolRestore, ToolNew, ToolDelete, ToolSync, ToolChange, Sweep };

const char *name_of(Next next)
{
    switch (next) {
    case Next::Restore: return "zv_restore_checked";
    case Next::ToolRestore: return "zvstore -r";
    case Next::ToolNew: return "zvstore -n";
    case Next::ToolDelete: return "zvstore -x";
    case Next::ToolSync: return "zvstore -s";
    case Next::ToolChange: return "zvpkg -x";
    case Next::Sweep: return "zv_restore_sweep";
    }
    return "?";
}

class RestoreCut : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        back_up_an_istore();
        ASSERT_EQ(restore_in_process(), ZV_CHECKED_RESTORE_OK);
        whole_ = restored_state();
        ASSERT_TRUE(restore_leftovers().empty());
        zv_init_user_state();
    }

    // The istore as zvstore -n makes it, to compare with after a creation.
    void zv_init_user_state()
    {
        remove_istore();
        ASSERT_EQ(zv_init_user(1000, false), 0);
        fresh_ = istore_state(live_context());
        remove_istore();
    }

    static void remove_istore()
    {
        ASSERT_EQ(std::system("rm -rf /zarvane/usr/index/1000 /zarvane/usr/store/1000 "
                              "/zarvane/usr/links/1000 /zarvane/usr/.restore-1000-*"),
                  0);
    }

    // Right after the cut: the index tree, which a restore moves into
    // place last, is missing, or the istore is whole.
    void expect_absent_to_the_tools_or_whole()
    {
        if (!exists("/zarvane/usr/index/1000"))
            return;
        Restored now = restored_state();
        EXPECT_EQ(now, whole_);
    }

    // Runs `next` and checks that it left the istore whole, absent or
    // new as that operation must, and no private directory.
    void expect_next_finishes(Next next)
    {
        SCOPED_TRACE(name_of(next));
        const bool was_whole = exists("/zarvane/usr/index/1000");
        switch (next) {
        case Next::Restore: {
            int rc = restore_in_process();
            EXPECT_EQ(rc, was_whole ? ZV_CHECKED_RESTORE_EXISTS : ZV_CHECKED_RESTORE_OK);
            break;
        }
        case Next::ToolRestore: {
            ToolRun run = run_tool("zvstore", {"-r", "1000", kRestoreBackup});
            EXPECT_EQ(run.status, was_whole ? 1 : 0) << run;
            break;
        }
        case Next::ToolNew: {
            ToolRun run = run_tool("zvstore", {"-n", "1000"});
            EXPECT_EQ(run.status, was_whole ? 1 : 0) << run;
            if (!was_whole) {
                EXPECT_EQ(istore_state(live_context()), fresh_);
                return expect_no_leftovers();
            }
            break;
        }
        case Next::ToolDelete: {
            ToolRun run = run_tool("zvstore", {"-x", "1000"});
            EXPECT_EQ(run.status, was_whole ? 0 : 1) << run;
            EXPECT_TRUE(istore_absent());
            return expect_no_leftovers();
        }
        case Next::ToolSync: {
            ToolRun run = run_tool("zvstore", {"-s", "1000"});
            EXPECT_EQ(run.status, was_whole ? 0 : 1) << run;
            if (!was_whole) {
                EXPECT_TRUE(istore_absent());
                return expect_no_leftovers();
            }
            break;
        }
        case Next::ToolChange: {
            // A change of the istore sweeps first: it then finds the
            // istore whole (and nothing of that name merged) or absent.
            ToolRun run = run_tool("zvpkg", {"-x", "nothere"});
            EXPECT_EQ(run.status, 1) << run;
            if (!was_whole) {
                EXPECT_TRUE(istore_absent());
                return expect_no_leftovers();
            }
            break;
        }
        case Next::Sweep: {
            char *message = nullptr;
            EXPECT_EQ(zv_restore_sweep(1000, &message), ZV_CHECKED_RESTORE_OK) << message;
            std::free(message);
            if (!was_whole) {
                EXPECT_TRUE(istore_absent());
                return expect_no_leftovers();
            }
            break;
        }
        }
        Restored now = restored_state();
        EXPECT_EQ(now, whole_);
        expect_no_leftovers();
    }

    static void expect_no_leftovers()
    {
        EXPECT_EQ(restore_leftovers(), std::vector<std::string>{});
    }

    Restored whole_;
    IstoreState fresh_;
};

// The failed assertions of the running test so far.
int failures_so_far()
{
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

constexpr Next kEveryNext[] = {Next::Restore, Next::ToolRestore, Next::ToolNew, Next::ToolDelete,
                               Next::ToolSync, Next::ToolChange, Next::Sweep};

// The restore in a child on one core, cut short after disk change `n`
// (0: not at all). Returns the restore's result, or kCrashed.
int restore_cut_at(long n)
{
    return run_in_child([n] {
        if (!pin_to_one_core())
            return 101;
        zv::UniqueFd fd(::open(kRestoreBackup.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return 100;
        crash::arm(n);
        int rc = zv_restore_checked(1000, fd.get(), nullptr, nullptr, nullptr, nullptr);
        crash::disarm();
        return rc;
    });
}

} // namespace

TEST_F(RestoreCut, EveryCrashPointLeavesTheIstoreAbsentOrWholeAndTheNextRunLeavesNothing)
{
    int tried = 0, held = 0, left_behind = 0, in_place = 0, half_placed = 0;
    long points = 0;
    for (long n = 1;; ++n) {
        remove_istore();
        int rc = restore_cut_at(n);
        if (rc == ZV_CHECKED_RESTORE_OK) {
            points = n - 1;
            break;
        }
        ASSERT_EQ(rc, crash::kCrashed) << "crash point " << n;
        SCOPED_TRACE("crash after disk change " + std::to_string(n));
        const int failures_before = failures_so_far();
        ++tried;
        expect_absent_to_the_tools_or_whole();
        left_behind += restore_leftovers().empty() ? 0 : 1;
        // Where a tree was in place, every next operation follows in turn;
        // elsewhere (the unpacking, the trees made whole, the removal of
        // the private directory) a restore and one other, by rotation.
        const bool placed = !istore_absent();
        in_place += placed ? 1 : 0;
        half_placed += placed && !exists("/zarvane/usr/index/1000") ? 1 : 0;
        std::vector<Next> nexts = {Next::Restore};
        if (placed)
            nexts.assign(std::begin(kEveryNext), std::end(kEveryNext));
        else
            nexts.push_back(kEveryNext[1 + tried % (std::size(kEveryNext) - 1)]);
        for (std::size_t i = 0; i < nexts.size(); ++i) {
            if (i > 0) {
                remove_istore();
                ASSERT_EQ(restore_cut_at(n), crash::kCrashed);
            }
            expect_next_finishes(nexts[i]);
        }
        held += failures_so_far() == failures_before ? 1 : 0;
    }
    std::printf("restore crash points held / tried: %d / %d (%ld points in the restore; %d left a "
                "private directory, each removed by the next operation; %d left trees in place, "
                "%d of them without the index)\n",
                held, tried, points, left_behind, in_place, half_placed);
    RecordProperty("restore_crash_points_held", held);
    RecordProperty("restore_crash_points_tried", tried);
    EXPECT_EQ(held, tried);
    EXPECT_GE(points, 20);
    // The links tree and the store moved, the index not yet.
    EXPECT_GE(half_placed, 2);
}

// Restores inflating on several threads, killed from outside at moments
// spread on a log scale over their run; the next restore in the same
// process as a user's would be.
TEST_F(RestoreCut, KilledAnywhereTheNextRestoreFinishesAndLeavesNothing)
{
    if (zv::usable_cores() < 2)
        GTEST_SKIP() << "one core: the crash test covers the restore working alone";
    remove_istore();
    back_up_an_istore(40, 30);
    ASSERT_EQ(restore_in_process(), ZV_CHECKED_RESTORE_OK);
    whole_ = restored_state();
    remove_istore();

    auto run_killed = [](std::chrono::microseconds *kill_after, std::chrono::microseconds *took) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            char go = 'r';
            if (::write(pipe_fds[1], &go, 1) != 1)
                ::_exit(102);
            ::_exit(restore_in_process());
        }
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
    };

    std::chrono::microseconds took{0};
    int status = run_killed(nullptr, &took);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::mt19937 random(23);
    std::uniform_real_distribution<double> moment(std::log(10.0),
                                                  std::log(took.count() * 1.25 + 10));
    constexpr int kRuns = 40;
    int killed = 0, left_behind = 0, remained = 0;
    for (int run = 0; run < kRuns; ++run) {
        remove_istore();
        std::chrono::microseconds at{static_cast<long>(std::exp(moment(random)))};
        SCOPED_TRACE("killed " + std::to_string(at.count()) + " us into the restore");
        status = run_killed(&at, nullptr);
        killed += WIFSIGNALED(status) ? 1 : 0;
        expect_absent_to_the_tools_or_whole();
        left_behind += static_cast<int>(restore_leftovers().size());
        expect_next_finishes(run % 2 ? Next::Restore : Next::ToolRestore);
        remained += static_cast<int>(restore_leftovers().size());
    }
    std::printf("threaded restores killed: %d of %d runs (restore %lld us); private directories "
                "left by the killed ones: %d, left after the next restore: %d\n",
                killed, kRuns, static_cast<long long>(took.count()), left_behind, remained);
    EXPECT_GT(killed, 0);
    EXPECT_EQ(remained, 0);
}
