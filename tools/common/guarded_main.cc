#include "guarded_main.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cli.h"
#include "tool_output.h"

namespace zvtools {

namespace {

// Memory a tool must be able to have when it starts. The C++ runtime sets
// aside, while the program loads, the memory it throws std::bad_alloc
// with; when even that could not be had, a throw ends the program (no
// message, SIGABRT). A start that cannot have this much has hit the same
// wall: it says so at once instead.
constexpr std::size_t kHeadroom = 2 << 20;
// The stack the tools use at most (some 200 KiB), with room to spare.
constexpr std::size_t kStack = 1 << 20;

// Grows the stack by kStack bytes below this frame now: under a limit of
// the address space (RLIMIT_AS) a stack that cannot grow later ends the
// program by SIGSEGV, wherever it is. One write at the far end grows the
// stack's mapping, which is what the limit counts, over the whole span at
// once; the pages between are had as they are used, not 256 faults now.
__attribute__((noinline)) void reserve_stack()
{
    char pages[kStack];
    pages[0] = 0;
    // The writes are kept: the compiler must take the pages as read.
    asm volatile("" : : "r"(pages) : "memory");
}

} // namespace

int guarded_main(int (*tool_main)(int, char **), int argc, char **argv)
{
    // What the headroom frees is what the stack then takes. Held through
    // a volatile pointer: a compiler may otherwise drop a malloc whose
    // memory is never used, and the check with it.
    void *volatile headroom = std::malloc(kHeadroom);
    if (!headroom) {
        print_error("Memory ran out");
        return kExitFailure;
    }
    std::free(headroom);
    reserve_stack();
    try {
        return tool_main(argc, argv);
    } catch (const std::bad_alloc &) {
        // Standard output may hold a line the failure cut short.
        std::fflush(stdout);
        print_error("Memory ran out");
    } catch (const std::exception &e) {
        std::fflush(stdout);
        print_error("%s", e.what());
    }
    return kExitFailure;
}

} // namespace zvtools
