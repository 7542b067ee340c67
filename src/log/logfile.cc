// Time-stamped lines appended to a log file named by the caller.
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <syslog.h>

#include "base/unique_fd.h"
#include "zarvane.h"

extern "C" ZV_API const char *p2s(int priority)
{
    static const char *const names[] = {"EMERG", "ALERT", "CRIT", "ERR",
                                        "WARN", "NOTICE", "INFO", "DEBUG"};
    // The table runs from LOG_EMERG (0) to LOG_DEBUG (7). A value with facility bits falls outside
    // it: LOG_USER | LOG_ERR is 11 and gives UNKNOWN.
    if (priority < 0 || priority > 7)
        return "UNKNOWN";
    return names[priority];
}

extern "C" ZV_API void lg_log(bool also_syslog, const char *path, int priority,
                              const char *fmt, ...)
{
    zv::UniqueFile file(std::fopen(path, "ae"));
    // Without the file the call ends here, so the system log gets no copy either.
    if (!file) {
        std::perror("fopen");
        return;
    }

    std::time_t now = std::time(nullptr);
    struct tm local;
    // The format yields 19 characters, plus the terminator; the stamp stays empty if the time
    // cannot be converted.
    char stamp[20] = "";
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::fprintf(file.get(), "[%s] [%s] ", stamp, p2s(priority));
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(file.get(), fmt, ap);
    va_end(ap);
    std::fputc('\n', file.get());
    std::fflush(file.get());

    // The file line is complete before the system log gets its copy.
    if (also_syslog) {
        // vfprintf has used up ap, so it must be started again before vsyslog reads the same
        // arguments.
        va_start(ap, fmt);
        vsyslog(priority, fmt, ap);
        va_end(ap);
    }
}
