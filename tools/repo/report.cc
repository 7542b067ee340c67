/*
 * Passes printf-style messages on to the shared printer and holds the tool's name for the process.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>

#include "tool_output.h"

namespace zvrepo {
namespace {

const char *g_tool = "zvrepo";

} // namespace

void set_tool_name(const char *name)
{
    // Only the pointer is kept, so the string must outlive every use of tool_name().
    g_tool = name;
}

const char *tool_name()
{
    return g_tool;
}

void error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    zvtools::print_error_v(fmt, args);
    va_end(args);
}

void warning(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    zvtools::print_warning_v(fmt, args);
    va_end(args);
}

} // namespace zvrepo
