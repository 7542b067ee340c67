// Pins the calling process to one core of its affinity, so that the
// library's walks work alone on the caller's thread and make their calls
// one after another, in the same order every time.
#pragma once

#include <sched.h>

namespace zvtest {

inline bool pin_to_one_core()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            return ::sched_setaffinity(0, sizeof set, &set) == 0;
        }
    }
    return false;
}

} // namespace zvtest
