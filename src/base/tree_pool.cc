#include "base/tree_pool.h"

#include <memory>

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <system_error>

#include "base/dir_walk.h"
#include "base/unique_fd.h"
#include "base/worker_threads.h"

namespace zv {

namespace {

// What one worker may hold open: its walk's two lanes of kOpenLevels
// levels, the subtrees it queues and the ones it is opening, with room
// left over for the caller.
constexpr rlim_t kDescriptorsPerWorker = 128;
constexpr std::size_t kQueuedPerWorker = 4;

// The descriptors this process holds now, this listing's own left out;
// 0 when that cannot be told.
rlim_t open_descriptors()
{
    UniqueDir fds(::opendir("/proc/self/fd"));
    if (!fds)
        return 0;
    rlim_t n = 0;
    for_each_entry(fds.get(), Hidden::Skip, [&n](const dirent &) {
        ++n;
        return true;
    });
    return n > 0 ? n - 1 : 0;
}

unsigned worker_limit()
{
    unsigned n = std::min(usable_cores(), TreePool::kMaxWorkers);
    if (n <= 1)
        return 1;
    // What the caller holds already is not there for the workers: a
    // program with many descriptors open gets fewer workers, not EMFILE.
    struct rlimit fds;
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
        const rlim_t held = open_descriptors();
        const rlim_t left = fds.rlim_cur > held ? fds.rlim_cur - held : 0;
        n = static_cast<unsigned>(std::clamp<rlim_t>(left / kDescriptorsPerWorker, 1, n));
    }
    return n;
}

} // namespace

TreePool::TreePool(const Work &work, unsigned max_workers)
    : work_(work), max_workers_(max_workers), queue_bound_(kQueuedPerWorker * max_workers)
{
}

bool TreePool::run(TreeTask first, const Work &work, bool alone)
{
    // The pool's queue allocates as it is made: memory that runs out
    // there fails the run like any other, before anything is done.
    std::unique_ptr<TreePool> owned;
    try {
        owned.reset(new TreePool(work, alone ? 1 : worker_limit()));
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    TreePool &pool = *owned;
    if (pool.max_workers_ <= 1) {
        // Alone: nothing is ever handed over, so this is the plain walk.
        bool ok;
        try {
            ok = work(first, pool);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            ok = false;
        }
        return ok;
    }
    try {
        pool.queue_.push_back(std::move(first));
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    pool.queued_.store(1, std::memory_order_relaxed);
    pool.work_loop();
    {
        // After a failure the other workers may still be in a task, and
        // a task may start a worker: none is joined before all are idle.
        std::unique_lock lock(pool.mutex_);
        pool.wake_.wait(lock, [&pool] { return pool.busy_ == 0; });
    }
    for (std::thread &t : pool.threads_)
        t.join();
    if (pool.error_ != 0) {
        errno = pool.error_;
        return false;
    }
    return true;
}

void TreePool::work_loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty() && busy_ > 0 && !stop_.load(std::memory_order_relaxed)) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (stop_.load(std::memory_order_relaxed) || queue_.empty())
            return; // failed, or every subtree is done
        TreeTask task = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
        ++busy_;
        lock.unlock();
        bool ok;
        int error = 0;
        try {
            ok = work_(task, *this);
            error = errno;
        } catch (const std::bad_alloc &) {
            ok = false;
            error = ENOMEM;
        }
        task = TreeTask();
        lock.lock();
        --busy_;
        if (!ok)
            fail(error);
        if (busy_ == 0 || !ok)
            wake_.notify_all();
    }
}

void TreePool::fail(int error)
{
    if (!stop_.load(std::memory_order_relaxed)) {
        error_ = error != 0 ? error : EIO;
        stop_.store(true, std::memory_order_relaxed);
    }
}

void TreePool::hand_over(TreeTask task)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    if (idle_ > 0)
        wake_.notify_one();
    else
        maybe_start_worker();
}

// Under the mutex. A worker that cannot start leaves its share to the
// ones there are, the caller at least.
void TreePool::maybe_start_worker()
{
    if (stop_.load(std::memory_order_relaxed) || threads_.size() + 1 >= max_workers_ ||
        start_failed_)
        return;
    SignalsBlocked blocked;
    try {
        threads_.emplace_back([this] { work_loop(); });
    } catch (const std::system_error &) {
        start_failed_ = true;
    } catch (const std::bad_alloc &) {
        start_failed_ = true;
    }
}

} // namespace zv
