// Messages for the system log. The calling program owns the connection:
// identity, facility and options are whatever it set with openlog.
#include <cstdarg>
#include <syslog.h>

#include "zarvane.h"

extern "C" ZV_API void lg_syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}
