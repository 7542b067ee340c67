/*
 * Prints the library's text on incomplete links as an error.
 */
#include "messages.h"

#include "tool_output.h"

namespace zvtools {

void report_links_incomplete(int scope, uint32_t uid)
{
    print_error("%s", zv::links_incomplete_text(scope, uid).c_str());
}

} // namespace zvtools
