// Tool processes killed with SIGKILL at moments stepped evenly through
// their run: zvget downloading and merging from a loopback repository,
// zvstore -r restoring a backup of thousands of files, zvpkg -f merging a
// larger package. After each kill the istore is as before or as after
// (a restore: absent to the tools or whole), and what the killed run left
// behind (partial downloads and marks in the cache, a restore's private
// directory, a stage, a copy of the archive) is gone once the next run of
// the same kind has succeeded. Each table prints its kills, how many
// landed while the tool still ran, and the leftovers found before and
// after the next run.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "repo/nginx_server.h"
#include "repo/repo_helpers.h"
#include "support/restore_helpers.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "support/txn_helpers.h"

using namespace zvtest;
using std::chrono::microseconds;

namespace {

constexpr int kRounds = 12;

// A tool run as run_tool runs it (LC_ALL=C, SUDO_UID=1000, output
// dropped), killed `kill_after` after its start unless that is null.
// Returns the wait status; `took`, when given, how long the run lasted.
int run_tool_killed(const std::string &tool, const std::vector<std::string> &args,
                    const microseconds *kill_after, microseconds *took = nullptr)
{
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "SUDO_UID=", 9) != 0 && std::strncmp(*e, "LC_", 3) != 0 &&
            std::strncmp(*e, "LANG=", 5) != 0)
            env_text.emplace_back(*e);
    env_text.emplace_back("LC_ALL=C");
    env_text.emplace_back("SUDO_UID=1000");
    std::vector<std::string> arg_text{tool};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char *> envp, argv;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string &a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = tool_path(tool);

    std::fflush(stdout);
    std::fflush(stderr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        exec_silenced(path.c_str(), argv.data(), envp.data());
    }
    if (kill_after) {
        std::this_thread::sleep_for(*kill_after);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (took)
        *took = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
    return status;
}

bool killed(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The kill moment of round `round`: the middle of the round's share of
// one measured run.
microseconds kill_moment(microseconds took, int round)
{
    return microseconds{took.count() * (2 * round + 1) / (2 * kRounds)};
}

// What one table of kills counted.
struct Tally {
    int kills = 0;
    int mid_run = 0;
    int as_before = 0;       // ended as before (a restore: absent)
    int as_after = 0;        // ended as after (a restore: whole)
    size_t left_before = 0;  // found right after the kills, summed
    size_t left_after = 0;   // found after the next successful runs, summed

    void report(const char *what, microseconds took)
    {
        std::printf("%s: %d kills over a run of %lld us, %d while it ran, %d ended as before and "
                    "%d as after; leftovers %zu before the next run, %zu after it\n",
                    what, kills, static_cast<long long>(took.count()), mid_run, as_before, as_after,
                    left_before, left_after);
        testing::Test::RecordProperty("kills", kills);
        testing::Test::RecordProperty("kills_mid_run", mid_run);
        testing::Test::RecordProperty("ended_as_before", as_before);
        testing::Test::RecordProperty("ended_as_after", as_after);
        testing::Test::RecordProperty("leftovers_before", static_cast<int>(left_before));
        testing::Test::RecordProperty("leftovers_after", static_cast<int>(left_after));
    }
};

// Everything below /zarvane removed, then a fresh istore of uid 1000.
void fresh_istore()
{
    for (const auto &entry : std::filesystem::directory_iterator("/zarvane"))
        std::filesystem::remove_all(entry.path());
    user_istore();
}

std::vector<std::string> names_starting(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> out;
    if (is_dir(dir))
        for (const std::string &name : list_dir(dir))
            if (name.starts_with(prefix))
                out.push_back(name);
    return out;
}

// Bytes that do not compress, so that a package's transfer and unpacking
// take a while.
std::string noise(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (char &c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// The index and links of a state (the store's contents run to MiBs).
std::string describe_states(const IstoreState &now)
{
    IstoreState brief = now;
    brief.store = {std::to_string(now.store.size()) + " entries"};
    return "the istore is neither as before nor as after:\n" + describe(brief);
}

} // namespace

// zvget downloads a closure of four packages (one of 4 MiB, one of 400
// files) from nginx on the loopback and merges them in one transaction.
// The next run merges another package, which commits the cache: it finds
// the closure merged wholly or not at all, and sweeps the partial files
// and marks the killed run left.
TEST(KillLeftovers, ZvgetKilledAnywhereLeavesTheIstoreBeforeOrAfterAndTheCacheClean)
{
    keep_build_dir_visible();
    const std::string conf = "/tmp/conf";
    const std::string packages = conf + "/cache/packages";
    ASSERT_EQ(run_tool("zvrepo", {"--keygen", "/tmp/key"}).status, 0);
    mkdirs(conf + "/keys");
    write_file(conf + "/keys/repo.pub", read_file("/tmp/key.pub"));
    write_file(conf + "/zvget.conf", "connect-timeout 5\nstall-timeout 30\n");

    mkdirs("/tmp/pkgs");
    std::vector<Member> many = {
        file_member("many-1.0.0/manifest.zvpm.cfg", manifest_text("many", "1.0.0", "core"))};
    for (int f = 0; f < 400; ++f)
        many.push_back(file_member("many-1.0.0/files/share/many/d" + std::to_string(f % 8) + "/f" +
                                       std::to_string(f),
                                   "file " + std::to_string(f) + "\n"));
    write_package("/tmp/pkgs/many.tar.gz", many);
    write_package("/tmp/pkgs/data.tar.gz",
                  {file_member("data-1.0.0/manifest.zvpm.cfg", manifest_text("data", "1.0.0", "core")),
                   file_member("data-1.0.0/files/share/data/blob", noise(4 << 20, 7))});
    const std::string lib = write_repo_package({"lib", "1.0.0"});
    const std::string app = write_repo_package(
        {"app", "1.0.0", "core", {{"lib", "1.0.0"}, {"data", "1.0.0"}, {"many", "1.0.0"}}});
    const std::string other = write_repo_package({"other", "1.0.0"});
    ToolRun publish = run_tool("zvrepo", {"-s", "/tmp/key.sec", "/tmp/www", lib, app, other,
                                          "/tmp/pkgs/many.tar.gz", "/tmp/pkgs/data.tar.gz"});
    ASSERT_EQ(publish.status, 0) << publish;
    NginxServer server("/tmp/www");
    ASSERT_TRUE(server.running());
    write_file(conf + "/repositories", server.url() + "\n");

    const std::vector<std::string> get_app = {"--config", conf, "app"};
    ToolOptions bounded;
    bounded.timeout = 120;
    // The next run after a kill, and the cached package files dropped
    // so that every round downloads again.
    auto next_run = [&] {
        ToolRun run = run_tool("zvget", {"--config", conf, "other"}, bounded);
        EXPECT_EQ(run.status, 0) << run;
    };
    auto drop_cached_packages = [&] {
        for (const std::string &name : is_dir(packages) ? list_dir(packages) : std::vector<std::string>{})
            if (name[0] != '.') {
                ASSERT_EQ(::unlink((packages + "/" + name).c_str()), 0) << name;
            }
    };
    auto leftovers = [&] {
        return names_starting(packages, ".part-").size() + names_starting(packages, ".owner-").size();
    };

    // The states a kill may leave, each followed by the next run.
    fresh_istore();
    next_run();
    const IstoreState before = istore_state(live_context());
    fresh_istore();
    drop_cached_packages();
    microseconds took{0};
    int status = run_tool_killed("zvget", get_app, nullptr, &took);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    next_run();
    const IstoreState after = istore_state(live_context());
    ASSERT_EQ(read_file("/zarvane/usr/links/1000/share/data/blob").size(), 4u << 20);
    ASSERT_NE(before, after);

    Tally tally;
    for (int round = 0; round < kRounds; ++round) {
        const microseconds at = kill_moment(took, round);
        SCOPED_TRACE("zvget killed " + std::to_string(at.count()) + " us into its run");
        fresh_istore();
        drop_cached_packages();
        status = run_tool_killed("zvget", get_app, &at);
        ++tally.kills;
        tally.mid_run += killed(status);
        tally.left_before += leftovers();
        next_run();
        const IstoreState now = istore_state(live_context());
        EXPECT_TRUE(now == before || now == after) << describe_states(now);
        tally.as_before += now == before;
        tally.as_after += now == after;
        const std::vector<std::string> parts = names_starting(packages, ".part-");
        const std::vector<std::string> marks = names_starting(packages, ".owner-");
        EXPECT_EQ(parts, std::vector<std::string>{});
        EXPECT_EQ(marks, std::vector<std::string>{});
        tally.left_after += parts.size() + marks.size();
    }
    tally.report("zvget", took);
    EXPECT_GE(tally.mid_run, 1);
    EXPECT_EQ(tally.left_after, 0u);
}

// zvstore -r restoring a backup of 60 packages of 50 files each: after a
// kill anywhere the istore has no index (every tool takes it for absent)
// or is whole; the next zvstore -r or -s finishes as it does after any
// cut, and once a restore has succeeded no private directory is left.
TEST(KillLeftovers, ZvstoreRestoreKilledAnywhereLeavesTheIstoreAbsentOrWholeAndNothingBehind)
{
    keep_build_dir_visible();
    back_up_an_istore(60, 50);
    const std::vector<std::string> restore = {"-r", "1000", kRestoreBackup};
    auto remove_trees = [] {
        ASSERT_EQ(std::system("rm -rf /zarvane/usr/index/1000 /zarvane/usr/store/1000 "
                              "/zarvane/usr/links/1000"),
                  0);
    };
    microseconds took{0};
    int status = run_tool_killed("zvstore", restore, nullptr, &took);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const Restored whole = restored_state();
    ASSERT_GE(whole.contents.store.size(), 3000u);
    ASSERT_EQ(restore_leftovers(), std::vector<std::string>{});

    Tally tally;
    for (int round = 0; round < kRounds; ++round) {
        const microseconds at = kill_moment(took, round);
        const bool sync_next = round % 2 == 1;
        SCOPED_TRACE("zvstore -r killed " + std::to_string(at.count()) + " us into its run, then " +
                     (sync_next ? "zvstore -s" : "zvstore -r"));
        remove_trees();
        status = run_tool_killed("zvstore", restore, &at);
        ++tally.kills;
        tally.mid_run += killed(status);
        tally.left_before += restore_leftovers().size();
        const bool was_whole = exists("/zarvane/usr/index/1000");
        tally.as_before += !was_whole;
        tally.as_after += was_whole;
        if (was_whole) {
            EXPECT_EQ(restored_state(), whole);
        }

        if (sync_next) {
            // -s finishes a whole istore and undoes a half-made one.
            ToolRun next = run_tool("zvstore", {"-s", "1000"});
            EXPECT_EQ(next.status, was_whole ? 0 : 1) << next;
            if (!was_whole) {
                EXPECT_TRUE(istore_absent());
                EXPECT_EQ(restore_leftovers(), std::vector<std::string>{});
                ToolRun again = run_tool("zvstore", restore);
                EXPECT_EQ(again.status, 0) << again;
            }
        } else {
            ToolRun next = run_tool("zvstore", restore);
            EXPECT_EQ(next.status, was_whole ? 1 : 0) << next;
        }
        EXPECT_EQ(restored_state(), whole);
        const std::vector<std::string> left = restore_leftovers();
        EXPECT_EQ(left, std::vector<std::string>{});
        tally.left_after += left.size();
    }
    tally.report("zvstore -r", took);
    EXPECT_GE(tally.mid_run, 1);
    EXPECT_EQ(tally.left_after, 0u);
}

// zvpkg -f merging a package of 2,000 files and 8 MiB: after a kill
// anywhere the next merge (of another package) finds the larger package
// merged wholly or not at all, and neither a stage, nor a copy of the
// archive, nor the payload unpacked while it was added remains.
TEST(KillLeftovers, ZvpkgMergeKilledAnywhereLeavesTheIstoreBeforeOrAfterAndNoCopy)
{
    keep_build_dir_visible();
    std::vector<Member> members = {
        file_member("big-1.0.0/manifest.zvpm.cfg", manifest_text("big", "1.0.0", "core")),
        file_member("big-1.0.0/files/share/big/blob", noise(8 << 20, 11))};
    for (int f = 0; f < 2000; ++f)
        members.push_back(file_member("big-1.0.0/files/share/big/d" + std::to_string(f % 20) +
                                          "/f" + std::to_string(f),
                                      "file " + std::to_string(f) + "\n"));
    mkdirs("/tmp/pkgs");
    const std::string big = "/tmp/pkgs/big.tar.gz";
    write_package(big, members);
    const std::string small = write_repo_package({"small", "1.0.0"});

    ToolOptions bounded;
    bounded.timeout = 120;
    auto next_run = [&] {
        ToolRun run = run_tool("zvpkg", {"-f", small}, bounded);
        EXPECT_EQ(run.status, 0) << run;
    };
    // Copies of the archive named in /tmp, the private directory where it
    // was unpacked, and what a transaction under way keeps: its stage,
    // the trees it parks, the record of the stage.
    auto leftovers = [] {
        std::vector<std::string> out;
        for (const std::string &name : names_starting("/tmp", "zvpkg_archive_"))
            out.push_back("/tmp/" + name);
        for (const std::string &name : names_starting("/zarvane/usr/stage", "1000.unpack-"))
            out.push_back("/zarvane/usr/stage/" + name);
        for (const char *path : {"/zarvane/usr/stage/1000", "/zarvane/usr/old/1000",
                                 "/zarvane/usr/lock/1000.stage"})
            if (exists(path))
                out.emplace_back(path);
        return out;
    };

    fresh_istore();
    next_run();
    const IstoreState before = istore_state(live_context());
    fresh_istore();
    mkdirs("/zarvane/usr/stage", 0700);
    microseconds took{0};
    int status = run_tool_killed("zvpkg", {"-f", big}, nullptr, &took);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    next_run();
    const IstoreState after = istore_state(live_context());
    ASSERT_NE(before, after);

    Tally tally;
    for (int round = 0; round < kRounds; ++round) {
        const microseconds at = kill_moment(took, round);
        SCOPED_TRACE("zvpkg -f killed " + std::to_string(at.count()) + " us into its run");
        fresh_istore();
        // As any earlier transaction leaves it: the killed run unpacks the
        // payload while it adds the package.
        mkdirs("/zarvane/usr/stage", 0700);
        status = run_tool_killed("zvpkg", {"-f", big}, &at);
        ++tally.kills;
        tally.mid_run += killed(status);
        // The copy has no name at any moment, so not even a kill leaves one.
        EXPECT_EQ(names_starting("/tmp", "zvpkg_archive_"), std::vector<std::string>{});
        tally.left_before += leftovers().size();
        next_run();
        const IstoreState now = istore_state(live_context());
        EXPECT_TRUE(now == before || now == after) << describe_states(now);
        tally.as_before += now == before;
        tally.as_after += now == after;
        const std::vector<std::string> left = leftovers();
        EXPECT_EQ(left, std::vector<std::string>{});
        tally.left_after += left.size();
    }
    tally.report("zvpkg -f", took);
    EXPECT_GE(tally.mid_run, 1);
    EXPECT_EQ(tally.left_after, 0u);
}
