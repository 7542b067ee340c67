// The boundary of every tool: what the tool's code throws ends it with a
// line that says why, after the stack is unwound, so that an owner still
// holding a change of an istore aborts it (the library throws nothing).
#pragma once

namespace zvtools {

// Runs `tool_main`. Memory that runs out anywhere in the tool (the one
// thing it throws) prints "Memory ran out" as an error and gives exit
// status 1; anything else thrown prints its text the same way. A start
// without some headroom of memory (2 MiB, and 1 MiB of stack, which is
// taken at once) fails so before anything is done.
int guarded_main(int (*tool_main)(int, char **), int argc, char **argv);

} // namespace zvtools
