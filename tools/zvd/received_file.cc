/*
 * Turns a descriptor from a client into a private copy whose content can no longer change. The
 * descriptor's kind and size are checked first, then the bytes are copied up to the size seen at
 * that moment, and a file that turns out longer or shorter is refused. A periodic SIGALRM runs for
 * the length of the copy so that a waiting read comes back to the deadline check. The caller's
 * `copy` is set only once everything has succeeded.
 */
#include "received_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace zvd {
namespace {

constexpr size_t kChunk = 1 << 16;

// A read that stalls is cut by SIGALRM every tenth of a second (no
// SA_RESTART), so that the deadline is checked while it waits.
void on_alarm(int) {}

// Holds the process's SIGALRM handler and its real-time timer while in scope, so two of these must
// not overlap, nor may other code use that timer meanwhile.
struct StallTimer {
    struct sigaction old_action {};
    StallTimer()
    {
        struct sigaction action {};
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &old_action);
        const itimerval every{{0, 100000}, {0, 100000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    // The timer goes off before the old handler returns: a tick under the default action would end
    // the process.
    ~StallTimer()
    {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &old_action, nullptr);
    }
    StallTimer(const StallTimer &) = delete;
    StallTimer &operator=(const StallTimer &) = delete;
};

// What the descriptor is, before anything is read: false with `why`.
bool check_descriptor(int fd, uint64_t max_size, struct stat &st, std::string &why)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        why = "it is not an open descriptor";
        return false;
    }
    // Tested before the access mode, because an O_PATH descriptor shows no access bits and would
    // pass for O_RDONLY, which is 0.
    if (flags & O_PATH) {
        why = "it is open only as a path (O_PATH), not for reading";
        return false;
    }
    // The access mode is a field of values, not single bits, hence the mask; O_RDONLY and O_RDWR
    // both pass.
    if ((flags & O_ACCMODE) == O_WRONLY) {
        why = "it is open for writing only";
        return false;
    }
    if (::fstat(fd, &st) != 0) {
        why = std::string("it cannot be examined (") + std::strerror(errno) + ")";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode)    ? "it is a directory, not a regular file"
              : S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file"
              : S_ISSOCK(st.st_mode) ? "it is a socket, not a regular file"
                                     : "it is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > max_size) {
        why = "it is larger than " + std::to_string(max_size) + " bytes";
        return false;
    }
    return true;
}

} // namespace

int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool copy_received(int fd, uint64_t max_size, int64_t deadline_ms, zv::UniqueFd &copy,
                   std::string &why)
{
    struct stat st;
    if (!check_descriptor(fd, max_size, st, why))
        return false;
    zv::UniqueFd out(::open("/tmp", O_TMPFILE | O_RDWR | zv::kOpenBaseFlags, 0600));
    if (!out) {
        why = std::string("no private copy can be made in /tmp (") + std::strerror(errno) + ")";
        return false;
    }
    // This size is the contract for the whole copy; the file is not examined again.
    const auto size = static_cast<uint64_t>(st.st_size);
    StallTimer timer;
    char buf[kChunk];
    uint64_t done = 0;
    // One byte past the size seen: a file that grows while it is read is
    // refused rather than cut.
    while (done <= size) {
        if (monotonic_ms() > deadline_ms) {
            why = "reading it took too long";
            return false;
        }
        // For a file of 100000 bytes the reads ask for 65536, then 34465 (one more than is left),
        // then 1, which must find the end. An empty file asks for 1 byte and gives an empty copy.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size + 1 - done));
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(done));
        // An interrupted read goes back to the top of the loop, where the deadline is looked at
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::string("it cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0)
            break;
        if (done + static_cast<uint64_t>(n) > size) {
            why = "it grew while it was read";
            return false;
        }
        if (::pwrite(out.get(), buf, static_cast<size_t>(n), static_cast<off_t>(done)) != n) {
            why = std::string("its private copy cannot be written (") + std::strerror(errno) + ")";
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    if (done != size) {
        why = "it shrank while it was read";
        return false;
    }
    // pwrite does not move the offset, so the copy is handed over still at offset 0.
    copy = std::move(out);
    return true;
}

} // namespace zvd
