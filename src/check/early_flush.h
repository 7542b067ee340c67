// A head start for the flush that makes a restore durable before its
// trees move into place (restore_place.h). That flush writes back every
// file of the unpacked trees at once, while the restore waits: on ext4
// about a sixth of a restore of 20,000 files. While the backup is
// unpacked and the trees are made whole (the index rebuilt, the links
// made), a thread writes back what is written so far, round after round,
// so that the flush before the renames finds little left, and the writing
// back never comes at once in the way of the restore's own calls.
//
// Nothing relies on it: the trees are durable by that last flush alone,
// which begins after every change to them. Where no thread can be
// started, nothing starts early.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv::check {

class EarlyFlush {
public:
    // Starts writing back the file system of `fd` (borrowed: it must stay
    // open until stop()).
    explicit EarlyFlush(int fd);
    ~EarlyFlush() { stop(); }
    EarlyFlush(const EarlyFlush &) = delete;
    EarlyFlush &operator=(const EarlyFlush &) = delete;

    // Ends the rounds; returns once the one under way is done.
    void stop();

private:
    void run();

    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false; // REQUIRES: mutex_
    std::thread thread_;
};

} // namespace zv::check
