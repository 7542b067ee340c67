// What the test interposers share: the next definition of a function they
// replace, and the mode argument of open and openat.
#pragma once
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace zvtest {

// The definition the interposer stands in front of.
template <class Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace zvtest

// Declares `mode`, the creation mode that open or openat was given after
// `flags`: passed, and so read, only when the flags create a file.
#define ZVTEST_OPEN_MODE(mode, flags)                                                            \
    mode_t mode = 0;                                                                             \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                       \
        va_list zvtest_args;                                                                     \
        va_start(zvtest_args, flags);                                                            \
        mode = static_cast<mode_t>(va_arg(zvtest_args, int));                                    \
        va_end(zvtest_args);                                                                     \
    }
