/*
 * Writes the tools' messages as a mark, the formatted text and a newline. The public print
 * functions fix the kind of message and pass their arguments on to one private printer, which
 * picks the stream, makes the progress line give way and then asks for the mark and for colour.
 * The two helpers that callers can also use on their own are the colour test and the one that
 * prepares a library's text as the start of a line.
 */
#include "tool_output.h"

#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <unistd.h>

#include "progress_line.h"

namespace zvtools {
namespace {

enum class Kind { Error, Warning, Info, Success };

struct Mark {
    const char *colour; // SGR colour code of the mark
    const char *text;
};

Mark mark_of(Kind kind)
{
    switch (kind) {
    case Kind::Error: return {"31", "[x]"};
    case Kind::Warning: return {"33", "[!]"};
    case Kind::Info: return {"34", "[i]"};
    // Success leaves the switch because its mark depends on the character set, which is worked out
    // below.
    case Kind::Success: break;
    }
    // The tick as the library shows it: only where the character set is
    // UTF-8 itself.
    static const bool utf8 = [] {
        // Until this call a C program runs in the "C" locale, and nl_langinfo would report that
        // locale's codeset whatever the environment says. The static initialiser runs once, at the
        // first Success mark.
        std::setlocale(LC_CTYPE, "");
        const char *codeset = nl_langinfo(CODESET);
        return codeset && std::strcmp(codeset, "UTF-8") == 0;
    }();
    return {"32", utf8 ? "[\xE2\x9C\x93]" : "[*]"};
}

// Uses up `args`: a caller that needs them again must va_copy them first.
void vprint(Kind kind, const char *fmt, va_list args)
{
    std::FILE *stream = kind == Kind::Error || kind == Kind::Warning ? stderr : stdout;
    // A progress line on the terminal gives way to the message.
    progress_line_give_way();
    // Results and errors on one terminal keep their order.
    if (stream == stderr)
        std::fflush(stdout);
    Mark mark = mark_of(kind);
    if (colour_wanted(stream))
        std::fprintf(stream, "\x1b[%sm\x1b[1m%s\x1b[0m\x1b[m ", mark.colour, mark.text);
    else
        std::fprintf(stream, "%s ", mark.text);
    // The colour was reset right after the mark, so the text itself appears in the terminal's
    // normal style.
    std::vfprintf(stream, fmt, args);
    std::fputc('\n', stream);
}

} // namespace

// Null gives an empty line. "cannot open" becomes "Cannot open", while "zvd is busy" and
// "core/tool is missing" stay as they are.
std::string as_line(const char *text)
{
    std::string line = text ? text : "";
    // Without a space, find returns npos and substr takes the whole text as the first word.
    std::string word = line.substr(0, line.find(' '));
    bool keeps_case = word.starts_with("zv") || word == "uid" || word.find('/') != std::string::npos;
    // The range test touches ASCII letters alone, so an option's '-' or the first byte of a UTF-8
    // character is left unchanged.
    if (!keeps_case && !line.empty() && line[0] >= 'a' && line[0] <= 'z')
        line[0] = static_cast<char>(line[0] - 'a' + 'A');
    return line;
}

bool colour_wanted(std::FILE *stream)
{
    const char *no_colour = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty counts as unset.
    if (no_colour && *no_colour)
        return false;
    return ::isatty(::fileno(stream)) == 1;
}

void print_error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Kind::Error, fmt, args);
    va_end(args);
}

void print_warning(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Kind::Warning, fmt, args);
    va_end(args);
}

void print_info(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Kind::Info, fmt, args);
    va_end(args);
}

void print_success(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Kind::Success, fmt, args);
    va_end(args);
}

// For callers that are variadic themselves: va_start and va_end stay with them.
void print_error_v(const char *fmt, va_list args)
{
    vprint(Kind::Error, fmt, args);
}

void print_warning_v(const char *fmt, va_list args)
{
    vprint(Kind::Warning, fmt, args);
}

} // namespace zvtools
