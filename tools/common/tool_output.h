// The one printer of the tools' own messages. Errors and warnings go to
// standard error, results and the -V log to standard output, each line
// with the mark the library's console messages carry ("[x]", "[!]", "[i]",
// "[✓]" or "[*]"). A mark is coloured only when its stream is a terminal
// and NO_COLOR is unset or empty. Lines the library prints itself keep
// their own form (coloured, on standard output).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace zvtools {

void print_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_success(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_error_v(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
void print_warning_v(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

// `text` (a library's message, say) as a line of the tools begins:
// capitalised, unless its first word keeps its case (a program or function
// name "zv...", "uid", an option, a path or REPO/NAME).
std::string as_line(const char *text);

// Whether `stream` (stdout or stderr) gets colour.
bool colour_wanted(std::FILE *stream);

} // namespace zvtools
