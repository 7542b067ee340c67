#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace zvrepo {
namespace {

const char *g_tool = "zvrepo";

void vreport(const char *kind, const char *fmt, va_list args)
{
    std::fprintf(stderr, "%s: %s", g_tool, kind);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
}

} // namespace

void set_tool_name(const char *name)
{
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
    vreport("", fmt, args);
    va_end(args);
}

void warning(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vreport("warning: ", fmt, args);
    va_end(args);
}

} // namespace zvrepo
