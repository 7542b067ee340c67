// zvd in a test's sandbox: /etc, /var/cache and /var/lib seen through
// overlays whose upper layers lie in the test's /tmp (so that the password
// database, /etc/zarvane, the cache and the record of serials seen are the
// test's own and the host's stay as they are), users 1000 and 1001 in that
// password database, and the daemon on /tmp/zvd.socket in the foreground,
// stopped with the object.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"

namespace zvtest {

inline const std::string kZvdSocket = "/tmp/zvd.socket";

// /etc, /var/cache and /var/lib with writable layers of the test's own,
// and an empty /var/lib/zarvane: serials another run has seen of the
// same repository would refuse this run's index.
class PrivateEtc {
public:
    PrivateEtc()
    {
        for (const char *dir : {"/etc", "/var/cache", "/var/lib"}) {
            const std::string base = std::string("/tmp/overlay") + dir;
            mkdirs(base + "/upper");
            mkdirs(base + "/work");
            const std::string options = std::string("lowerdir=") + dir + ",upperdir=" + base +
                                        "/upper,workdir=" + base + "/work";
            if (::mount("zvtest", dir, "overlay", 0, options.c_str()) != 0)
                ADD_FAILURE() << "cannot lay an overlay on " << dir;
            else
                mounted_.push_back(dir);
        }
        mkdirs("/var/lib/zarvane");
        if (::mount("zvtest", "/var/lib/zarvane", "tmpfs", 0, "mode=0755") != 0)
            ADD_FAILURE() << "cannot mount a tmpfs on /var/lib/zarvane";
        else
            mounted_.push_back("/var/lib/zarvane");
        // Users 1000 and 1001 with groups of their own, whatever the host has.
        std::string passwd = read_file("/etc/passwd"), group = read_file("/etc/group");
        write_file("/etc/passwd", without_uids(passwd) +
                                      "zvtestone:x:1000:1000::/nonexistent:/bin/sh\n"
                                      "zvtesttwo:x:1001:1001::/nonexistent:/bin/sh\n");
        write_file("/etc/group", without_uids(group) + "zvtestone:x:1000:\nzvtesttwo:x:1001:\n");
        mkdirs("/etc/zarvane");
    }
    ~PrivateEtc()
    {
        for (auto dir = mounted_.rbegin(); dir != mounted_.rend(); ++dir)
            ::umount2(dir->c_str(), MNT_DETACH);
    }
    PrivateEtc(const PrivateEtc &) = delete;
    PrivateEtc &operator=(const PrivateEtc &) = delete;

private:
    // The lines of a passwd or group file but those of ids 1000 and 1001.
    static std::string without_uids(const std::string &text)
    {
        std::string out;
        for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
            nl = text.find('\n', at);
            if (nl == std::string::npos)
                nl = text.size();
            const std::string line = text.substr(at, nl - at);
            if (line.find(":1000:") == std::string::npos && line.find(":1001:") == std::string::npos)
                out += line + "\n";
        }
        return out;
    }

    std::vector<std::string> mounted_;
};

// A stream socket connected to the Unix socket at `path` (with `flags`
// such as SOCK_CLOEXEC), or -1.
inline int connect_unix(const std::string &path, int flags = SOCK_CLOEXEC)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// A socket listening at `path` (mode 0666, as zvd's), or -1.
inline int listen_unix(const std::string &path, int backlog, int flags = 0)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
                    ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, backlog) != 0)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// True once zvd at `path` has taken a connection and closed it: the probe
// ends its writing half at once, so zvd refuses it as a connection the
// client closed, and the probe reads until zvd is done with it. The read
// is bounded only lest a zvd that never answers hang the test.
inline bool probe_answered(const std::string &path)
{
    int fd = connect_unix(path);
    if (fd < 0)
        return false;
    const timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    return true;
}

// zvd --socket /tmp/zvd.socket --foreground -V, its standard error in
// /tmp/zvd.log, with `env` added to the test's environment.
class Zvd {
public:
    explicit Zvd(const std::vector<std::string> &env = {}) { start(env); }
    ~Zvd() { stop(); }
    Zvd(const Zvd &) = delete;
    Zvd &operator=(const Zvd &) = delete;

    void start(const std::vector<std::string> &env = {})
    {
        ::unlink(kZvdSocket.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const std::string &e : env)
                ::putenv(const_cast<char *>(e.c_str()));
            int log = ::open("/tmp/zvd.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log, 2);
            const std::string path = tool_path("zvd");
            ::execl(path.c_str(), "zvd", "--socket", kZvdSocket.c_str(), "--foreground", "-V",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // The daemon is ready once its socket answers; it cannot take
        // long, and a test that waits in vain fails on its first request.
        for (int i = 0; i < 1000 && !probe_answered(kZvdSocket); ++i)
            ::usleep(5000);
        // And idle once the probe's worker is reaped: a worker a test
        // then finds serves the test's own connection, not the probe.
        for (int i = 0; i < 1000 && !workers().empty(); ++i)
            ::usleep(5000);
    }

    // The pids of zvd's workers, as /proc lists its children: one for each
    // connection at work, until zvd reaps it; "" when there is none, or
    // no zvd.
    std::string workers() const
    {
        const std::string path =
            "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::string();
        std::string pids = slurp_fd(fd);
        ::close(fd);
        return pids;
    }

    // SIGTERM, and its exit status (-1 when it died by a signal).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A tool run by `uid` without root (no SUDO_UID), talking to the test's zvd.
inline ToolRun run_as_user(uint32_t uid, const std::string &tool,
                           const std::vector<std::string> &args)
{
    ToolOptions options;
    options.env = {};
    options.as_uid = static_cast<int>(uid);
    options.timeout = 120;
    return run_tool(tool, args, options);
}

} // namespace zvtest
