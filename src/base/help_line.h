// The layout of one option line in a tool's help text.
#pragma once

namespace zv {

// Prints `option` padded to 25 columns, a space and `description`.
void print_help_option(const char *option, const char *description);

} // namespace zv
