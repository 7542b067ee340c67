// Helpers for tests of index files: the timestamped name the library is
// expected to use right now, and a guard against a minute rolling over
// during a step.
#pragma once

#include <ctime>
#include <string>

namespace zvtest {

// "index-%m_%d_%Y@%H:%M" from the local time now.
inline std::string index_name_now()
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "index-%m_%d_%Y@%H:%M", &local);
    return name;
}

// Runs step() until one run starts and ends within the same minute (three
// tries at most) and returns that minute's index file name. step() must be
// safe to repeat.
template <class Step>
std::string in_one_minute(Step &&step)
{
    std::string before;
    for (int attempt = 0; attempt < 3; ++attempt) {
        before = index_name_now();
        step();
        if (index_name_now() == before)
            break;
    }
    return before;
}

} // namespace zvtest
