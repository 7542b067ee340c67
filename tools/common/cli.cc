#include "cli.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace zvtools {

int usage_error(const char *tool, const char *fmt, ...)
{
    std::fprintf(stderr, "%s: ", tool);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\nTry '%s --help'.\n", tool);
    return kExitUsage;
}

const char *unknown_option_text(char **argv, int optind, int optopt)
{
    // getopt keeps the short option it did not know in optopt; for an
    // unknown long option optopt is 0 and the word itself is the text.
    static char short_text[3] = {'-', '?', '\0'};
    if (optopt != 0) {
        short_text[1] = static_cast<char>(optopt);
        return short_text;
    }
    return argv[optind - 1];
}

int getopt_error(const char *tool, int c, char **argv)
{
    if (c == ':')
        return usage_error(tool, "option '%s' needs an operand", argv[optind - 1]);
    return usage_error(tool, "unknown option '%s'", unknown_option_text(argv, optind, optopt));
}

void print_version(const char *tool)
{
    std::printf("%s %s\n", tool, ZV_TOOLS_VERSION);
}

const char *uid_refusal(const char *text)
{
    bool digits = text && *text;
    for (const char *p = text; digits && *p; ++p)
        digits = *p >= '0' && *p <= '9';
    return digits ? "is not a uid (uids go up to 2147483647)" : "is not a uid";
}

std::optional<uint32_t> acting_uid()
{
    // SUDO_UID is trusted only when the real user is root: anybody else
    // could set it to act for another user.
    if (::getuid() == 0) {
        if (const char *sudo_uid = std::getenv("SUDO_UID"))
            return parse_uid(sudo_uid);
    }
    return static_cast<uint32_t>(::getuid());
}

bool running_as_root()
{
    return ::geteuid() == 0;
}

} // namespace zvtools
