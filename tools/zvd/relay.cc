/*
 * Carries the tool's output to the client as frames without letting a slow client hold up the
 * tool. The tool writes to descriptors 1 and 2, and a thread reads their other ends, appends
 * frames to one pending buffer and sends from it whenever the socket takes bytes. The calling
 * thread and the relay thread share only the atomics gone_ and status_ and a wake pipe that
 * announces the end. start() must come first, and finish() closes the tool's ends so that the
 * thread can reach the end of the output and send the exit status last.
 */
#include "relay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "received_file.h"

namespace zvd {
namespace {

using zvtools::zvd::encode_reply;
using zvtools::zvd::frame;
using zvtools::zvd::Reply;
using zvtools::zvd::ReplyKind;

// Bytes of output in one frame: even written all as "\u00XX" escapes they
// stay well inside a frame.
constexpr size_t kChunk = 8192;

bool set_nonblocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Points `target` (1 or 2) at a new pipe or pseudo-terminal; its other end
// goes to `read_end`.
bool redirect(int target, bool terminal, uint16_t columns, zv::UniqueFd &read_end,
              std::string &why)
{
    // ends[0] is the side the relay reads and ends[1] the tool's side, for openpty (master, slave)
    // as for pipe2.
    int ends[2];
    if (terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns ? columns : 80;
        if (::openpty(&ends[0], &ends[1], nullptr, nullptr, &size) != 0) {
            why = std::string("no terminal can be had (") + std::strerror(errno) + ")";
            return false;
        }
        // Raw, so that the bytes reach the client as the tool wrote them;
        // the client's own terminal does the rest.
        termios raw{};
        ::tcgetattr(ends[1], &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(ends[1], TCSANOW, &raw);
        ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(ends, O_CLOEXEC) != 0) {
        why = std::string("no pipe can be had (") + std::strerror(errno) + ")";
        return false;
    }
    read_end.reset(ends[0]);
    // Closed on return, which leaves `target` as the only write end here; a second one left open
    // would keep the relay from seeing the end of the output.
    zv::UniqueFd write_end(ends[1]);
    if (::dup2(write_end.get(), target) < 0 || !set_nonblocking(read_end.get())) {
        why = std::string("the output cannot be redirected (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

} // namespace

Relay::~Relay()
{
    // Reached with a running thread when finish() was not called, as on an exception. Marking the
    // client gone first makes the thread discard the rest rather than wait for the client, and
    // joining matters because destroying a joinable std::thread ends the program.
    if (thread_.joinable()) {
        gone_ = true;
        finish(1);
    }
}

bool Relay::start(const zvtools::zvd::Request &request, std::string &why)
{
    // Text buffered so far belongs to the old descriptors; unflushed, it would come out in the
    // client's stream.
    std::fflush(stdout);
    std::fflush(stderr);
    if (!redirect(STDOUT_FILENO, request.out_terminal, request.columns, out_read_, why) ||
        !redirect(STDERR_FILENO, request.err_terminal, request.columns, err_read_, why))
        return false;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0 || !set_nonblocking(client_)) {
        why = std::string("the relay cannot be set up (") + std::strerror(errno) + ")";
        return false;
    }
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    if (request.no_color)
        ::setenv("NO_COLOR", "1", 1);
    else
        ::unsetenv("NO_COLOR");
    // The marks follow the client's character set.
    for (const char *name : {"LANG", "LC_CTYPE", "LC_MESSAGES"})
        ::unsetenv(name);
    ::setenv("LC_ALL", request.utf8 ? "C.UTF-8" : "C", 1);
    // A client that is gone already (it went after its request) is known
    // before the change begins, not when the thread first looks.
    pollfd p{client_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0)
        gone_ = true;
    // Started last: the descriptors are in place by now, and the environment is no longer being
    // changed while a second thread runs.
    thread_ = std::thread([this] { run(); });
    return true;
}

void Relay::finish(int status)
{
    // Makes a second call harmless, such as the destructor's after a normal finish.
    if (!thread_.joinable())
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    // The tool's ends of the pipes close with these: the relay reads them
    // to their end.
    zv::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd) {
        ::dup2(null_fd.get(), STDOUT_FILENO);
        ::dup2(null_fd.get(), STDERR_FILENO);
    }
    // Stored before the wake byte is written, so the thread finds the final status once it has
    // seen the byte.
    status_ = status;
    const char byte = 0;
    (void)!::write(wake_write_.get(), &byte, 1);
    thread_.join();
}

void Relay::run()
{
    std::string pending;
    bool out_open = true, err_open = true, ended = false, exit_queued = false;
    int64_t last_progress = monotonic_ms();
    // Output is still read after a drop, and thrown away by queue(), so that the tool does not
    // block on a full pipe.
    auto drop = [&] {
        gone_ = true;
        pending.clear();
        ::shutdown(client_, SHUT_RDWR);
    };
    auto queue = [&](ReplyKind kind, std::string data, int status) {
        if (gone_)
            return;
        // The write timeout counts only while something is waiting to be sent; without this, a
        // quiet spell of the tool would be charged to the client.
        if (pending.empty())
            last_progress = monotonic_ms();
        Reply reply{kind, std::move(data), status};
        pending += frame(encode_reply(reply));
        if (pending.size() > max_buffer_)
            drop();
    };
    for (;;) {
        // All three conditions are needed: both streams at their end, so that no output follows
        // the Exit frame, and the wake byte, so that status_ is the final one.
        if (!out_open && !err_open && ended && !exit_queued) {
            queue(ReplyKind::Exit, std::string(), status_.load());
            exit_queued = true;
        }
        if (exit_queued && (pending.empty() || gone_))
            return;
        // Room for the most there can be: two outputs, the client and the wake pipe. Entries are
        // left out as they finish, so the positions are worked out anew each round.
        pollfd fds[4];
        bool is_out[4] = {};
        nfds_t n = 0;
        if (out_open) {
            is_out[n] = true;
            fds[n++] = {out_read_.get(), POLLIN, 0};
        }
        if (err_open) {
            fds[n++] = {err_read_.get(), POLLIN, 0};
        }
        const nfds_t client_at = n;
        if (!gone_)
            fds[n++] = {client_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        const nfds_t wake_at = n;
        if (!ended)
            fds[n++] = {wake_read_.get(), POLLIN, 0};
        int timeout = -1;
        if (!gone_ && !pending.empty()) {
            // With a limit of 10000 ms and the last progress 4000 ms ago, poll waits at most 6000
            // ms; with nothing pending it waits without limit.
            int64_t left = last_progress + write_timeout_ms_ - monotonic_ms();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        int ready = ::poll(fds, n, timeout);
        if (ready < 0 && errno != EINTR)
            return;
        for (nfds_t i = 0; i < client_at && ready > 0; ++i) {
            // Any event leads to a read, POLLHUP included, since a closed pipe may still hold
            // data; the stream ends only when read says so.
            if (!fds[i].revents)
                continue;
            char buf[kChunk];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0)
                queue(is_out[i] ? ReplyKind::Out : ReplyKind::Err,
                      std::string(buf, static_cast<size_t>(got)), 0);
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                (is_out[i] ? out_open : err_open) = false;   // EIO: a terminal whose tool side closed
        }
        // With the client left out, client_at is the position of the wake pipe; the test of gone_
        // keeps that entry from being taken for the client, as gone_ is never reset.
        if (client_at < n && !gone_ && fds[client_at].revents) {
            const short events = fds[client_at].revents;
            // A client says nothing after its request: anything it sends,
            // and its end, drop it.
            if (events & (POLLIN | POLLHUP | POLLERR))
                drop();
            else if (events & POLLOUT) {
                ssize_t sent = ::send(client_, pending.data(), pending.size(),
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    // A send may stop in the middle of a frame; the rest stays at the front, so
                    // the byte stream stays whole.
                    pending.erase(0, static_cast<size_t>(sent));
                    last_progress = monotonic_ms();
                } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    drop();
                }
            }
        }
        // The byte is not read: once `ended` is set, the wake pipe is no longer polled.
        if (wake_at < n && fds[wake_at].revents)
            ended = true;
        if (!gone_ && !pending.empty() && monotonic_ms() - last_progress >= write_timeout_ms_)
            drop();
    }
}

} // namespace zvd
