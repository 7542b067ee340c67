// What the calls that use worker threads share: how many cores the caller
// may run on, and a signal mask under which workers are started, so that
// every signal stays with the caller's threads.
#pragma once

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace zv {

// The cores in this thread's affinity; at least 1.
inline unsigned usable_cores()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n < 1 ? 1u : static_cast<unsigned>(n);
}

// Blocks every signal in this thread for its lifetime, so that threads
// started meanwhile inherit a mask that leaves every signal to the
// caller's threads.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        ok_ = ::pthread_sigmask(SIG_SETMASK, &all, &saved_) == 0;
    }
    ~SignalsBlocked()
    {
        if (ok_)
            (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t saved_;
    bool ok_;
};

// Ends a set of workers that wait on `wake` for work or for `stopping`:
// sets it under `mutex`, wakes them all, and joins them.
inline void stop_workers(std::mutex &mutex, bool &stopping, std::condition_variable &wake,
                         std::vector<std::thread> &threads)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread &t : threads)
        t.join();
    threads.clear();
}

} // namespace zv
