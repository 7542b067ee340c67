// A lock (flock) on an open lock file for a scope. The repository code
// takes its locks for moments, never across a download.
#pragma once

#include <cerrno>
#include <sys/file.h>

namespace zvrepo {

class ScopedLock {
public:
    // Waits for `how` (LOCK_EX or LOCK_SH) on `fd`; a descriptor below 0
    // is no lock file and holds nothing (held() is true: nothing to wait
    // for).
    ScopedLock(int fd, int how) : fd_(fd)
    {
        if (fd_ < 0)
            return;
        int result;
        do
            result = ::flock(fd_, how);
        while (result != 0 && errno == EINTR);
        if (result != 0)
            fd_ = -2;
    }
    ~ScopedLock()
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::flock(fd_, LOCK_UN);
            errno = saved;
        }
    }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

    // False when the lock could not be taken (errno set).
    bool held() const { return fd_ != -2; }

private:
    int fd_;
};

} // namespace zvrepo
