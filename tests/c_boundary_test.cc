// No exception crosses the C interface: each entry point of the written
// operations, the change layer and the checks is called in a child whose
// operator new throws std::bad_alloc at its k-th call, for every k until
// the call needs no more. A call that an exception escapes fails the
// test; one that returns, whatever its result, passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "support/one_core.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/sanitizer.h"
#include "zarvane.h"
#include "zarvane_change.h"
#include "zarvane_check.h"

namespace {

// Allocations left before operator new throws; below 0, none throws.
std::atomic<long> g_news_left{-1};
// Set just before an injected throw. The child reads it at the end to tell a run whose k-th
// allocation failed (exit 0) from one that finished before reaching it (exit 3).
std::atomic<bool> g_thrown{false};

void *allocate(std::size_t size)
{
    // The load keeps a counter at -1 from being touched at all. With 2 left, the next two
    // allocations see 2 and 1 and succeed, the third sees 0 and throws. That leaves -1, so a run
    // has one injected failure and the code that handles it can allocate again.
    if (g_news_left.load(std::memory_order_relaxed) >= 0 && g_news_left.fetch_sub(1) == 0) {
        g_thrown = true;
        throw std::bad_alloc();
    }
    // malloc may answer a size of 0 with null, which would look like exhausted memory, while
    // operator new has to return a real pointer; hence at least 1 byte.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

// Single and array forms share one countdown. Memory taken by a direct malloc call is outside it
// and is not made to fail.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
// allocate takes its memory from malloc, so each form of delete has to be replaced too and give it
// back with free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

using namespace zvtest;

namespace {

// Both archives lie in /tmp, which fresh_istore empties, so they have to be written again for
// every round.
const std::string kArchive = "/tmp/pkg.tar.gz";
const std::string kBackup = "/tmp/backup.tar.gz";

void write_tool_package()
{
    write_package(kArchive, {manifest_member("tool", "1.0.0", "core"),
                             file_member("tool-1.0.0/files/usr/bin/tool", "x", 0755),
                             file_member("tool-1.0.0/files/usr/share/doc/tool", "doc"),
                             link_member("tool-1.0.0/files/usr/bin/t", "tool")});
}

// A fresh istore of uid 1000, with tool merged when `merged`.
void fresh_istore(bool merged)
{
    // Removes what the two directories hold but keeps the directories themselves. All of this runs
    // while the countdown is off, so the preparation meets no injected failure.
    for (const char *top : {"/zarvane", "/tmp"})
        for (const auto &entry : std::filesystem::directory_iterator(top))
            std::filesystem::remove_all(entry.path());
    mkdirs("/zarvane/sys", 0755);
    zv_context ctx = user_istore();
    write_tool_package();
    if (merged) {
        ASSERT_EQ(zv_install_pkg(&ctx, kArchive.c_str()), 0);
    }
}

// Called inside the scenarios, after the countdown is armed, so what the initialisation allocates
// is put to the test as well.
zv_context live()
{
    zv_context ctx;
    zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000);
    return ctx;
}

void merge_through_a_change()
{
    // No result is checked on the way: when an early call runs out of memory, the later ones still
    // run on whatever handle and list it left, and they must not throw either.
    zv_change *change = zv_change_open(ZV_SCOPE_USR, 1000, ZV_CHANGE_VERBOSE);
    zv_change_set_sink(change, [](const zv_event *, void *) {}, nullptr);
    zv_problem_list problems{nullptr, 0};
    int fd = ::open(kArchive.c_str(), O_RDONLY | O_CLOEXEC);
    (void)zv_change_add_package(change, false, fd, "pkg", &problems);
    ::close(fd);
    (void)zv_change_add_removal(change, "other", &problems);
    (void)zv_change_plan(change, &problems);
    for (size_t i = 0; i < zv_change_step_count(change); ++i) {
        zv_step step;
        (void)zv_change_step_at(change, i, &step);
    }
    (void)zv_change_commit(change, &problems);
    (void)zv_problems_refuse(&problems);
    // The list has gathered the problems of the add, plan and commit calls; building each one's
    // line is an entry point under test too.
    for (size_t i = 0; i < problems.count; ++i)
        (void)zv_problem_line(&problems.items[i]);
    zv_free_problem_list(&problems);
    zv_change_close(change);
}

struct Scenario {
    // Names the test instance, and also selects the extra backup that CheckedRestore needs before
    // its call.
    const char *name;
    bool merged; // tool is merged before the call
    std::function<void()> call;
};

const Scenario kScenarios[] = {
    {"Install", false, [] { zv_context c = live(); (void)zv_install_pkg(&c, kArchive.c_str()); }},
    {"Transaction", false,
     [] {
         zv_context c;
         if (zv_init_stage_context(&c, ZV_SCOPE_USR, 1000) == 0) {
             (void)zv_install_pkg(&c, kArchive.c_str());
             (void)zv_rebuild_index(&c);
             // A commit that fails leaves the transaction to the caller, who has to abort it;
             // after a commit that succeeds there is nothing to abort.
             if (zv_commit_transaction(&c) != 0)
                 (void)zv_abort_transaction(&c);
         }
     }},
    {"Remove", true, [] { zv_context c = live(); (void)zv_remove_pkg(&c, "tool", "core"); }},
    {"Relink", true, [] { zv_context c = live(); (void)zv_relink_store(&c); }},
    {"LockLive", true,
     [] {
         zv_context c;
         if (zv_lock_live_context(&c, ZV_SCOPE_USR, 1000) == 0)
             (void)zv_abort_transaction(&c);
         (void)zv_drop_spare(ZV_SCOPE_USR, 1000);
     }},
    {"Change", false, merge_through_a_change},
    {"Queries", true,
     [] {
         zv_context c = live();
         zv_installed_list installed{nullptr, 0};
         zv_problem_list problems{nullptr, 0};
         (void)zv_read_installed(ZV_SCOPE_USR, 1000, &installed, &problems);
         zv_free_installed_list(&installed);
         zv_free_problem_list(&problems);
         zv_verification found{};
         (void)zv_verify_package(&c, "core", "tool", &found);
         for (size_t i = 0; i < found.count; ++i)
             (void)zv_difference_line(&found.items[i]);
         zv_free_verification(&found);
         zv_record record{};
         // The record is freed only when the read returned 0; the index below follows the same
         // rule.
         if (zv_read_record(&c, "core", "tool", &record) == 0)
             zv_free_record(&record);
         zv_repo_list repos = zv_find_pkg_repos(&c, "tool");
         zv_free_repo_list(&repos);
         // The name comes back as a malloc'd string that the caller owns, so it goes to free and
         // not to a function of the library.
         std::free(zv_find_pkg_repo(&c, "tool"));
         if (FILE *index = std::fopen("/zarvane/usr/index/1000/current", "r")) {
             zv_index parsed;
             if (zv_parse_index(&parsed, index) == 0)
                 zv_free_index(&parsed);
             std::fclose(index);
         }
     }},
    {"BackupAndRestore", true,
     [] {
         (void)zv_backup_istore(kBackup.c_str(), "/zarvane/usr", "1000");
         (void)zv_restore_istore(kBackup.c_str(), "/tmp", "unpacked");
     }},
    {"CheckedRestore", true,
     [] {
         (void)zv_delete_user(1000, false);
         char *message = nullptr;
         // The test writes this backup before the fork, because the scenario deletes the user
         // first and could not make it any more.
         int fd = ::open(kBackup.c_str(), O_RDONLY | O_CLOEXEC);
         (void)zv_restore_checked(1000, fd, "backup", nullptr, nullptr, &message);
         ::close(fd);
         std::free(message);
         (void)zv_restore_sweep(1000, nullptr);
     }},
    {"Administration", false,
     [] {
         (void)zv_delete_user(1000, false);
         (void)zv_init_user(1000, false);
         (void)zv_init_sys(false);
     }},
};

// Without this, GoogleTest would print a Scenario as raw bytes in its messages.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class CBoundary : public ::testing::TestWithParam<Scenario> {};

TEST_P(CBoundary, NoExceptionEscapesWhereverMemoryRunsOut)
{
    if (ZV_TEST_UNDER_ASAN)
        GTEST_SKIP() << "AddressSanitizer's allocator cannot be replaced here";
    const Scenario &s = GetParam();
    ::umask(022);
    // On one core the library starts no worker, so that every run makes
    // the same allocations in the same order (the workers' own meet
    // memory that runs out in the tools' test under RLIMIT_AS).
    ASSERT_TRUE(pin_to_one_core());
    // With ZV_COUNT_NEWS set, the call runs once in this process, without a fork or a failure, and
    // only the number of its allocations is printed.
    if (std::getenv("ZV_COUNT_NEWS")) {
        fresh_istore(s.merged);
        if (s.name == std::string("CheckedRestore")) {
            ASSERT_EQ(zv_backup_istore(kBackup.c_str(), "/zarvane/usr", "1000"), 0);
        }
        // The countdown starts so high that it does not reach 0. A call that makes 12 allocations
        // leaves 2^40 - 12, and the difference printed below is 12.
        g_news_left = 1L << 40;
        s.call();
        std::printf("%s: %ld\n", s.name, (1L << 40) - g_news_left.load());
        g_news_left = -1;
        return;
    }
    long k = 0;
    // For a call with 5 allocations, k runs from 0 to 4 with one failure each; at k = 5 nothing
    // throws, the child exits with 3 and the loop ends with k equal to the count.
    for (;; ++k) {
        // The child before this one changed the files on disk, so each k needs its own fresh
        // start.
        fresh_istore(s.merged);
        if (s.name == std::string("CheckedRestore")) {
            ASSERT_EQ(zv_backup_istore(kBackup.c_str(), "/zarvane/usr", "1000"), 0);
        }
        // The child inherits a copy of the stdio buffers; emptying them first keeps pending text
        // from being written twice.
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            // A call that waits for ever (a worker that failed without a
            // word) ends by SIGALRM.
            ::alarm(60);
            // Armed after the fork, so the counter of the parent stays at -1 and the next
            // preparation is not disturbed.
            g_news_left = k;
            try {
                s.call();
            } catch (...) {
                ::_exit(4);
            }
            g_news_left = -1;
            ::_exit(g_thrown ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // An exception that meets a noexcept boundary ends in std::terminate and so in a signal,
        // which is caught here and not by the child's catch block.
        ASSERT_TRUE(WIFEXITED(status)) << "allocation " << k << ": ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WEXITSTATUS(status) == 3)
            break; // the call needed fewer than k allocations
        ASSERT_NE(WEXITSTATUS(status), 4) << "allocation " << k << ": an exception escaped";
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    std::printf("%s: %ld allocations, each failed once\n", s.name, k);
}

// The generator turns the scenario's name into the test's name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Api, CBoundary, ::testing::ValuesIn(kScenarios),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
