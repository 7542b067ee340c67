// zvd: the root daemon that changes a user's own istore for them. It
// listens on a Unix socket, learns each peer's uid from the kernel
// (SO_PEERCRED) and forks one worker per connection (worker.h), within
// the limits of zvd.conf.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <getopt.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "cli.h"
#include "guarded_main.h"
#include "listener.h"
#include "received_file.h"
#include "tool_output.h"
#include "worker.h"
#include "zvd_client.h"
#include "zvd_config.h"
#include "zvd_protocol.h"
#include "zvd_wire.h"

namespace {

using zvtools::kExitFailure;
using zvtools::kExitOk;

constexpr const char *kTool = "zvd";

struct Options {
    std::string socket = zvtools::kZvdSocket;
    bool socket_given = false;
    bool foreground = false;
    bool verbose = false;
};

void print_help()
{
    std::printf("Usage: zvd [-hvV] [--socket PATH] [--foreground]\n"
                "Changes the istores of users without root for them: zvpkg and zvget run by\n"
                "such a user send their change here.\n"
                "\n"
                "      --socket PATH  listen on PATH (default %s); a socket passed by\n"
                "                     systemd (LISTEN_FDS) wins over it\n"
                "      --foreground   stay in the foreground (the only way zvd runs; for\n"
                "                     command lines that give it)\n"
                "  -V, --verbose      say every request on standard error too\n"
                "  -h, --help         show this help\n"
                "  -v, --version      show the version\n",
                zvtools::kZvdSocket);
}

// Returns -1 when the program should go on, otherwise the exit status to end with; the caller
// tells them apart by the sign.
int parse_options(int argc, char **argv, Options &o)
{
    static const option options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"foreground", no_argument, nullptr, 'f'},
        {"verbose", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages. The leading ':' in the option string makes a missing
    // argument come back as ':' rather than '?', and both reach getopt_error through the default
    // case.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hvV", options, nullptr)) != -1) {
        switch (c) {
        // 's' and 'f' are only codes for the long options; they are not in the short option
        // string, so -s and -f are errors.
        case 's':
            o.socket = optarg;
            o.socket_given = true;
            break;
        case 'f': o.foreground = true; break;
        case 'V': o.verbose = true; break;
        case 'h': print_help(); return kExitOk;
        case 'v': zvtools::print_version(kTool); return kExitOk;
        default: return zvtools::getopt_error(kTool, c, argv);
        }
    }
    if (optind < argc)
        return zvtools::usage_error(kTool, "unexpected operand '%s'", argv[optind]);
    return -1;
}

// The connections at work, by worker, and the starts of each uid.
class Server {
public:
    Server(const zvd::Config &config, bool verbose, bool activated)
        : config_(config), verbose_(verbose), activated_(activated)
    {
    }

    // The single-threaded main loop: each round rebuilds the poll set, handles a signal, then
    // takes at most one connection. It ends when a stop was asked for and the last worker is
    // reaped, or when a socket-activated daemon has been idle long enough.
    int run(zv::UniqueFd listener)
    {
        // Blocked before the signalfd is made, because a signalfd delivers only signals that are
        // not handled the usual way first; a SIGTERM would otherwise simply end the daemon and
        // leave its workers unannounced.
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : {SIGCHLD, SIGTERM, SIGINT})
            sigaddset(&mask, sig);
        ::sigprocmask(SIG_BLOCK, &mask, nullptr);
        zv::UniqueFd signals(::signalfd(-1, &mask, SFD_CLOEXEC));
        if (!signals) {
            zvtools::print_error("Cannot take signals: %s", std::strerror(errno));
            return kExitFailure;
        }
        ::signal(SIGPIPE, SIG_IGN);
        // Set at the start too, so an activated daemon that no one connects to also ends after
        // idle_timeout.
        int64_t idle_since = zvd::monotonic_ms();
        bool stopping = false;
        while (!stopping || !workers_.empty()) {
            // revents start at 0 and stay so when poll is interrupted or, while stopping, for the
            // listener that is not polled; the checks below rely on that.
            pollfd fds[2] = {{signals.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
            const nfds_t count = stopping ? 1 : 2;
            int timeout = -1;
            if (activated_ && workers_.empty() && !stopping) {
                // With an idle_timeout of 60 and the last worker done 45 seconds ago, 15000 ms are
                // left. While workers run, the timeout stays -1 and poll waits for an event.
                int64_t left = idle_since + config_.idle_timeout * 1000LL - zvd::monotonic_ms();
                if (left <= 0)
                    return kExitOk;  // systemd starts zvd again on the next connection
                timeout = static_cast<int>(left);
            }
            if (::poll(fds, count, timeout) < 0 && errno != EINTR)
                return kExitFailure;
            // Taken before reap(), so that the round in which the last worker disappears still
            // counts as busy and restarts the idle time; otherwise the time would run from an
            // earlier round, perhaps from when that worker began.
            const bool busy = !workers_.empty();
            if (fds[0].revents) {
                signalfd_siginfo info{};
                // One signal is read per round; if another is pending, the descriptor stays
                // readable and the next poll returns at once. A repeated SIGTERM or SIGINT changes
                // nothing once stopping is set.
                if (::read(signals.get(), &info, sizeof info) == sizeof info &&
                    info.ssi_signo != SIGCHLD && !stopping) {
                    stopping = true;
                    // Changes under way that have begun to commit finish;
                    // the others abort.
                    for (const auto &[pid, uid] : workers_)
                        ::kill(pid, SIGTERM);
                }
                // Called after any signal, since finding no finished child costs nothing.
                reap();
            }
            // A connection that waits when the stop comes is not taken.
            if (!stopping && fds[1].revents)
                accept_one(listener.get(), signals.get(), mask);
            // Idle from the moment the last worker is done.
            if (busy || !workers_.empty())
                idle_since = zvd::monotonic_ms();
        }
        return kExitOk;
    }

private:
    void reap()
    {
        int status = 0;
        pid_t pid;
        // Several exits can merge into one pending SIGCHLD, so every finished child is collected
        // here, not just one. Until waitpid has collected it a pid cannot be reused, so the pids
        // in workers_ are sound targets for kill.
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            auto it = workers_.find(pid);
            if (it == workers_.end())
                continue;
            if (WIFSIGNALED(status))
                ::syslog(LOG_WARNING, "the worker for uid %u was ended by signal %d", it->second,
                         WTERMSIG(status));
            // Must come before the erase, which destroys the uid that `it` points to.
            --per_uid_[it->second];
            workers_.erase(it);
        }
    }

    // Refuses a connection at once, without a worker: the frame goes out
    // if the socket takes it now, and the connection closes.
    void turn_away(int fd, uint32_t uid, const std::string &why)
    {
        zvtools::zvd::Reply reply{zvtools::zvd::ReplyKind::Refused, why, 0};
        // Sent from the daemon itself, so it must not wait: a client that does not read would hold
        // up all others.
        const std::string bytes = zvtools::zvd::frame(zvtools::zvd::encode_reply(reply));
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::syslog(LOG_NOTICE, "uid %u turned away: %s", uid, why.c_str());
        if (verbose_)
            std::fprintf(stderr, "zvd: uid %u turned away: %s\n", uid, why.c_str());
    }

    // Whether `uid` may start another request now; counts the start.
    bool may_start(uint32_t uid, std::string &why)
    {
        // Limits run from the whole daemon to the single user, and a refusal returns before the
        // start is recorded, so refused attempts do not prolong a user's wait. Root is held to the
        // same limits.
        if (workers_.size() >= config_.max_connections) {
            why = "zvd is serving as many connections as it takes (" +
                  std::to_string(config_.max_connections) + "); try again later";
            return false;
        }
        if (per_uid_[uid] >= config_.max_user_connections) {
            why = "uid " + std::to_string(uid) + " has " + std::to_string(per_uid_[uid]) +
                  " connections to zvd already, as many as one user may; try again later";
            return false;
        }
        std::deque<int64_t> &starts = starts_[uid];
        const int64_t now = zvd::monotonic_ms();
        // A sliding window: with start_window 60 and now at 100000 ms, starts at 40000 ms or
        // earlier fall out. The times are added in order, so the oldest are at the front and the
        // loop can stop at the first recent one.
        while (!starts.empty() && starts.front() <= now - config_.start_window * 1000LL)
            starts.pop_front();
        if (starts.size() >= config_.starts_per_user) {
            why = "uid " + std::to_string(uid) + " has made " + std::to_string(starts.size()) +
                  " requests in " + std::to_string(config_.start_window) +
                  " seconds, as many as one user may; try again later";
            return false;
        }
        // Counts starts, not running workers: the entry remains after the worker ends, until the
        // window has passed.
        starts.push_back(now);
        return true;
    }

    void accept_one(int listener, int signals, const sigset_t &mask)
    {
        // Closed in this process on every return, so after the fork only the worker keeps the
        // connection open.
        zv::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            return;
        // Filled by the kernel, not by anything the client sends; this uid decides whose istore
        // the worker may change.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return;
        const auto uid = static_cast<uint32_t>(cred.uid);
        std::string why;
        if (!may_start(uid, why)) {
            turn_away(client.get(), uid, why);
            return;
        }
        // Text still buffered at the fork would exist in both processes and could be written
        // twice.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = ::fork();
        if (pid < 0) {
            turn_away(client.get(), uid, "zvd cannot start a worker; try again later");
            return;
        }
        if (pid == 0) {
            ::close(listener);
            ::close(signals);
            // The child inherits the blocked signals. Its handlers go in before they are
            // unblocked, so a SIGTERM sent right after the fork waits and then meets on_term. It
            // leaves through _exit, so the daemon's own exit handlers and stack objects are not
            // run down in the child.
            zvd::install_worker_signals();
            ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);
            ::_exit(zvd::serve_connection(std::move(client), uid, config_, verbose_));
        }
        // A worker that ends at once is not missed: reap() runs only from the main loop, after
        // this entry has been made.
        workers_[pid] = uid;
        ++per_uid_[uid];
    }

    // A reference: the Config must outlive the server, as the local one in tool_main does.
    const zvd::Config &config_;
    bool verbose_;
    bool activated_;
    std::map<pid_t, uint32_t> workers_;
    // Running workers by uid, kept in step with workers_: raised after a fork and lowered in
    // reap().
    std::map<uint32_t, unsigned> per_uid_;
    // Recent starts by uid in monotonic milliseconds, oldest first, so changes to the wall clock
    // do not affect the limit.
    std::map<uint32_t, std::deque<int64_t>> starts_;
};

int tool_main(int argc, char **argv)
{
    Options options;
    int status = parse_options(argc, argv, options);
    // Help, version and usage errors end here, before the root check, so any user can ask for
    // them.
    if (status >= 0)
        return status;
    if (!zvtools::running_as_root()) {
        zvtools::print_error("zvd acts for other users and must be run as root");
        return kExitFailure;
    }
    zvd::Config config;
    std::string why;
    if (!zvd::load_config(zvd::kConfigPath, zvd::kLoginDefs, config, why)) {
        zvtools::print_error("%s: %s", zvd::kConfigPath, why.c_str());
        return kExitFailure;
    }
    ::umask(022);
    if (::chdir("/") != 0)
        return kExitFailure;
    ::openlog("zvd", LOG_PID, LOG_DAEMON);
    // Looked for first, so a socket that was passed in takes precedence over --socket, and only
    // then does the idle timeout apply.
    zv::UniqueFd listener = zvd::activated_socket();
    const bool activated = static_cast<bool>(listener);
    if (!listener) {
        listener = zvd::bind_socket(options.socket, !options.socket_given, why);
        if (!listener) {
            zvtools::print_error("%s", why.c_str());
            return kExitFailure;
        }
    }
    if (options.verbose)
        std::fprintf(stderr, "zvd: listening%s\n", activated ? " on the socket systemd passed" : "");
    return Server(config, options.verbose, activated).run(std::move(listener));
}

} // namespace

int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
