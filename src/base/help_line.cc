/*
 * Writes one aligned help line to standard output.
 */
#include "base/help_line.h"

#include <cstdio>

namespace zv {

void print_help_option(const char *option, const char *description)
{
    // An option over 25 characters isn't cut; its description shifts right.
    std::printf("%-25s %s\n", option, description);
}

} // namespace zv
