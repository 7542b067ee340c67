// The workers of the whole-tree operations (the mirror, the removal): a
// tree is split by directory subtree, since the kernel locks directories
// one by one and disjoint subtrees go ahead side by side on every core.
//
// A walk that meets a subdirectory while the queue of waiting subtrees is
// short may hand it to the pool instead of entering it; an idle worker
// takes it up with a walk of its own. No walk recurses, and the open
// descriptors stay bounded: a few waiting subtrees per worker, and each
// walk's own fixed number.
//
// The workers live inside the call: they are started only when there is a
// subtree to hand over, with every signal blocked, and joined before run()
// returns. With one core, or when no thread can be started, the caller's
// thread does all the work itself and nothing is ever handed over, so the
// operation makes exactly the calls of a plain walk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace zv {

// One subtree: the directory walked, and for the mirror the directory
// built alongside it; for the removal, the directory it is removed from
// under `name`, and its device and inode when handed over.
struct TreeTask {
    TreeTask() = default;
    explicit TreeTask(UniqueFd dir_fd, UniqueFd companion_fd = UniqueFd(), std::string dir_name = {},
                      dev_t dir_dev = 0, ino_t dir_ino = 0)
        : dir(std::move(dir_fd)), companion(std::move(companion_fd)), name(std::move(dir_name)),
          dev(dir_dev), ino(dir_ino)
    {
    }

    UniqueFd dir;
    UniqueFd companion;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
};

class TreePool {
public:
    // Returns false when the task failed in a way that ends the whole
    // operation; errno tells why.
    using Work = std::function<bool(TreeTask &, TreePool &)>;

    // At most this many threads work on one tree, the caller's included.
    static constexpr unsigned kMaxWorkers = 8;

    // Works `first` and every subtree handed over meanwhile. Returns false
    // when a task failed; the others stop at their next entry, and errno
    // is the first failure's. `alone`: on the caller's thread only.
    static bool run(TreeTask first, const Work &work, bool alone = false);

    // Subdirectories the walks enter themselves before they hand any
    // over: starting a thread costs more than walking a small tree (a
    // package's version directory, a stage that holds a few changes), and
    // most trees a change removes are small.
    static constexpr unsigned kEnteredFirst = 16;
    // Whether a subtree handed over now would be taken up by another
    // worker: there may be more than one, the tree has shown itself
    // larger than kEnteredFirst subdirectories, and the queue is short.
    bool wants_task() const
    {
        return max_workers_ > 1 &&
               offered_.fetch_add(1, std::memory_order_relaxed) >= kEnteredFirst &&
               queued_.load(std::memory_order_relaxed) < queue_bound_;
    }
    void hand_over(TreeTask task);

    // Set once a task has failed: walks end at their next entry.
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

private:
    TreePool(const Work &work, unsigned max_workers);
    void work_loop();
    void fail(int error);
    void maybe_start_worker();

    const Work &work_;
    const unsigned max_workers_;
    const std::size_t queue_bound_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<TreeTask> queue_;
    std::atomic<std::size_t> queued_{0};
    mutable std::atomic<unsigned> offered_{0}; // subdirectories met so far
    std::atomic<bool> stop_{false};
    unsigned busy_ = 0; // tasks being worked
    unsigned idle_ = 0; // workers waiting for a task
    int error_ = 0;
    bool start_failed_ = false;
    std::vector<std::thread> threads_;
};

} // namespace zv
