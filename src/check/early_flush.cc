#include "check/early_flush.h"

#include <chrono>
#include <system_error>
#include <unistd.h>

#include "base/worker_threads.h"

namespace zv::check {

namespace {

// A round that finds nothing to write (on a file system without a disk,
// or once all is written) returns at once: rounds begin at most this
// often, so that such rounds do not keep a core busy. A round with
// something to write takes longer, and the next begins when it ends.
constexpr std::chrono::milliseconds kRoundsApart{10};

} // namespace

EarlyFlush::EarlyFlush(int fd) : fd_(fd)
{
    // The thread takes no signal: they stay with the caller's threads.
    zv::SignalsBlocked blocked;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No head start; the flush before the renames does it all.
    }
}

void EarlyFlush::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void EarlyFlush::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto began = std::chrono::steady_clock::now();
        lock.unlock();
        // Its failure is the last flush's to report.
        (void)::syncfs(fd_);
        lock.lock();
        wake_.wait_until(lock, began + kRoundsApart, [this] { return stopping_; });
    }
}

} // namespace zv::check
