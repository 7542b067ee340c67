/*
 * Carries length-prefixed frames, with optional descriptors, over a stream socket that may split
 * them anywhere. send_frame repeats sendmsg until the frame is out. read_frame sets up one
 * Receiver and calls it twice, for the four-byte length and then for the body, so both reads share
 * one deadline and one set of descriptor flags. Those flags are judged after the body has been
 * read, which leaves the stream at the next frame's start.
 */
#include "zvd_wire.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "zvd_protocol.h"

namespace zvtools::zvd {
namespace {

// Room for the descriptors one recvmsg may bring: what a request may
// carry at most, and one more so that "too many" shows.
constexpr size_t kControlFds = kMaxOperands + 1;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll; -1 without one.
int left_ms(bool limited, Clock::time_point deadline)
{
    if (!limited)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives 0, not a negative number, which poll would take as no limit.
    // With 0, poll still reports bytes that are already waiting.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

struct Receiver {
    int socket;
    bool limited;
    Clock::time_point deadline;
    std::vector<zv::UniqueFd> *fds;
    size_t max_fds;
    bool too_many = false;
    bool control_truncated = false;

    // Takes the descriptors of one message.
    void take(msghdr &msg)
    {
        // The flag is kept in the Receiver because each recvmsg gets a fresh msghdr.
        if (msg.msg_flags & MSG_CTRUNC)
            control_truncated = true;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len counts the header too. With a 16-byte header and two 4-byte descriptors it
            // is 24, and (24 - 16) / 4 = 2.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const unsigned char *data = CMSG_DATA(c);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
                // Owned before its fate is decided, so a descriptor that is not moved into `fds`
                // is closed at the end of this pass.
                zv::UniqueFd owned(fd);
                // The limit applies to the vector's whole size, so entries the caller left in it
                // use up room.
                if (fds && fds->size() < max_fds)
                    fds->push_back(std::move(owned));
                else if (fds)
                    too_many = true;
            }
        }
    }

    // Reads exactly `size` bytes; the count read so far in `got`.
    ReadResult read(char *buf, size_t size, size_t &got)
    {
        got = 0;
        while (got < size) {
            pollfd p{socket, POLLIN, 0};
            // The time left is worked out anew on each pass, so a peer that sends byte by byte
            // cannot stretch the deadline.
            int ready = ::poll(&p, 1, left_ms(limited, deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return ReadResult::Failed;
            if (ready == 0)
                return ReadResult::TimedOut;
            iovec iov{buf + got, size - got};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kControlFds)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // MSG_DONTWAIT keeps a false wake-up from poll from blocking past the deadline; EAGAIN
            // then leads back to poll. MSG_CMSG_CLOEXEC marks the descriptors on arrival, leaving
            // no gap in which another thread's exec could inherit them.
            ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                return ReadResult::Failed;
            take(msg);
            // The buffer is never empty here, since got < size, so 0 bytes means the peer has
            // closed its side.
            if (n == 0)
                return ReadResult::Closed;
            got += static_cast<size_t>(n);
        }
        return ReadResult::Ok;
    }
};

} // namespace

int send_frame(int socket, std::string_view payload, const std::vector<int> &fds)
{
    const std::string bytes = frame(payload);
    size_t sent = 0;
    bool fds_sent = fds.empty();
    while (sent < bytes.size()) {
        iovec iov{const_cast<char *>(bytes.data() + sent), bytes.size() - sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control;
        if (!fds_sent) {
            // CMSG_SPACE includes the trailing padding and sizes the buffer; CMSG_LEN below leaves
            // it out. `control` has to live until sendmsg returns.
            control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // The descriptors went with the first bytes accepted. After a short send the rest goes
        // without them, or the peer would receive them twice.
        fds_sent = true;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

ReadResult read_frame(int socket, int timeout_ms, std::string &payload,
                      std::vector<zv::UniqueFd> *fds, size_t max_fds)
{
    Receiver r{socket, timeout_ms >= 0, Clock::now() + std::chrono::milliseconds(timeout_ms), fds,
               max_fds};
    unsigned char head[4];
    size_t got = 0;
    ReadResult result = r.read(reinterpret_cast<char *>(head), sizeof head, got);
    // A close before any length byte is a normal end; after one to three bytes it cuts a frame.
    if (result == ReadResult::Closed && got > 0)
        result = ReadResult::Truncated;
    if (result == ReadResult::Ok) {
        // Most significant byte first: 0, 0, 1, 2 gives 256 + 2 = 258.
        const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                                (uint32_t{head[2]} << 8) | uint32_t{head[3]};
        // Checked before the payload is sized, so the announced length cannot force a huge
        // allocation. The body stays unread, so the next bytes on the socket are not a frame's
        // start.
        if (length > kFrameMax)
            return ReadResult::TooLong;
        payload.assign(length, '\0');
        // A length of 0 returns Ok at once, without touching the socket.
        result = r.read(payload.data(), length, got);
        if (result == ReadResult::Closed)
            result = ReadResult::Truncated;
    }
    if (result == ReadResult::Ok && r.control_truncated)
        return ReadResult::ControlTruncated;
    if (result == ReadResult::Ok && r.too_many)
        return ReadResult::TooManyFds;
    return result;
}

const char *read_result_text(ReadResult result)
{
    switch (result) {
    case ReadResult::Ok: return "the frame was read";
    case ReadResult::Closed: return "the connection was closed";
    case ReadResult::Truncated: return "the frame is cut short";
    case ReadResult::TooLong: return "the frame is longer than 65536 bytes";
    case ReadResult::TimedOut: return "the frame did not arrive in time";
    case ReadResult::Failed: return "the frame could not be read";
    case ReadResult::ControlTruncated: return "the descriptors sent with the frame did not fit";
    case ReadResult::TooManyFds: return "more descriptors came with the frame than are allowed";
    }
    return "the frame could not be read";
}

} // namespace zvtools::zvd
