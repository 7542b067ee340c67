// Spawning one timed process. Both sides of a comparison are started the
// same way (posix_spawn, stdout on /dev/null, a report pipe on descriptor
// 3) so that the process figures differ only in what the programs do.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"

// Runs a command to completion and gathers its figures from the monotonic clock, wait4's usage
// record and an optional line that the child writes into a pipe. run_process reads that pipe only
// after the child has ended, so a report must fit in the pipe's buffer or the child would block. A
// failed start or a nonzero exit ends in die, so a returned result stands for a successful run.
extern char **environ;

namespace bench {

std::uint64_t now_ns()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

const std::string &self_path()
{
    static const std::string path = [] {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            die("cannot find this executable: %s", std::strerror(errno));
        // readlink writes no terminating NUL, so the length must come from n.
        return std::string(buf, static_cast<std::size_t>(n));
    }();
    return path;
}

RunResult run_process(const std::vector<std::string> &argv)
{
    // These pointers borrow argv's strings; argv needs at least the program's path, since args[0]
    // is what gets started.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int report[2];
    // Close-on-exec keeps the original ends out of the child; the duplicate on descriptor 3
    // survives the exec.
    if (::pipe2(report, O_CLOEXEC) != 0)
        die("pipe: %s", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);

    RunResult r;
    pid_t pid;
    std::uint64_t start = now_ns();
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    if (rc != 0)
        die("cannot start %s: %s", args[0], std::strerror(rc));
    int status;
    struct rusage usage;
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            die("wait4: %s", std::strerror(errno));
    r.wall_ns = now_ns() - start;
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);

    char buf[256] = {0};
    // With the write end closed here too, a child that reported nothing gives 0 bytes instead of
    // blocking.
    ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (std::size_t i = 0; i < argv.size() && i < 4; ++i)
            cmd += (i ? " " : "") + argv[i];
        die("%s%s failed (status %d)", cmd.c_str(), argv.size() > 4 ? " ..." : "", status);
    }
    if (n > 0) {
        unsigned long long inner = 0;
        long hwm = 0, rss = 0;
        // Absent numbers stay 0: "1500 2048" leaves rss at 0, so maxrss_kb falls back to wait4's
        // figure below.
        if (std::sscanf(buf, "%llu %ld %ld", &inner, &hwm, &rss) >= 1)
            r.inner_ns = inner;
        r.hwm_kb = hwm;
        r.maxrss_kb = rss;
    }
    if (r.maxrss_kb == 0)
        r.maxrss_kb = usage.ru_maxrss;
    return r;
}

} // namespace bench
