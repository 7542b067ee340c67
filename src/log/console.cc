// Tagged console messages on standard output.
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>

#include "zarvane.h"

namespace {

// Only the mark is coloured and bold; two resets follow it, then a space.
const char *prefix_for(uint32_t type)
{
    // The character-type locale is taken from the environment afresh on
    // every message, so a program that changes its environment sees it.
    std::setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    bool utf8 = codeset && std::strcmp(codeset, "UTF-8") == 0;

    // NO_COLOR (set and not empty) asks every program for no colour bytes
    // at all: the marks are then plain text.
    const char *no_colour = std::getenv("NO_COLOR");
    if (no_colour && no_colour[0] != '\0') {
        switch (type) {
        case LG_INFO: return "[i] ";
        case LG_WARN: return "[!] ";
        case LG_ERROR: return "[x] ";
        case LG_SUCCESS: return utf8 ? "[\xe2\x9c\x93] " : "[*] ";
        default: return "[?] ";
        }
    }

    switch (type) {
    case LG_INFO: return "\x1b[34m\x1b[1m[i]\x1b[0m\x1b[m ";
    case LG_WARN: return "\x1b[33m\x1b[1m[!]\x1b[0m\x1b[m ";
    case LG_ERROR: return "\x1b[31m\x1b[1m[x]\x1b[0m\x1b[m ";
    case LG_SUCCESS:
        return utf8 ? "\x1b[32m\x1b[1m[\xe2\x9c\x93]\x1b[0m\x1b[m "
                    : "\x1b[32m\x1b[1m[*]\x1b[0m\x1b[m ";
    default: return "[?] ";
    }
}

} // namespace

extern "C" ZV_API void lg_printf(uint32_t type, const char *fmt, ...)
{
    std::fputs(prefix_for(type), stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
}

extern "C" ZV_API void lg_printf_no_newline(uint32_t type, const char *fmt, ...)
{
    std::fputs(prefix_for(type), stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}
