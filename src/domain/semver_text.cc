#include "domain/semver_text.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zv {
namespace {

// Version texts are cut to this many characters before they are read.
constexpr std::size_t kVersionTextMax = 63;

// Reads one number the way "%d" does: white space, an optional sign, then
// decimal digits up to the first character that is not one. A number
// beyond the int32 range is saturated instead of overflowing. On success
// `out` holds the number and `p` points past its last digit; without a
// digit (a sign alone included) nothing is stored and `p` stays.
bool read_number(const char *&p, int32_t &out)
{
    const char *s = p;
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    // The first "-" of a version text has already ended the numbers, so in
    // practice only "+" arrives here; "-" is kept for "%d" fidelity.
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (*s < '0' || *s > '9')
        return false;

    // Accumulation stops growing once past the limit, so it cannot overflow.
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        if (magnitude <= kLimit)
            magnitude = magnitude * 10 + (*s - '0');

    if (negative)
        out = magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
    else
        out = magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
    p = s;
    return true;
}

} // namespace

zv_semver parse_semver_text(const char *text)
{
    zv_semver version{0, 0, 0, nullptr};
    if (!text)
        return version;

    char work[kVersionTextMax + 1];
    std::size_t n = ::strnlen(text, kVersionTextMax);
    std::memcpy(work, text, n);
    work[n] = '\0';

    // Everything after the first "-" is the prerelease, later "-" included.
    // Should its copy fail, the version is still read, without prerelease.
    if (char *dash = std::strchr(work, '-')) {
        *dash = '\0';
        version.prerelease = ::strdup(dash + 1);
    }

    // "%d.%d.%d": each number needs the one before it and a "." right
    // after it; what cannot be read stays 0 and the text is never rejected.
    const char *p = work;
    if (read_number(p, version.major) && *p == '.' && read_number(++p, version.minor) &&
        *p == '.')
        read_number(++p, version.patch);
    return version;
}

void free_semver_text(zv_semver *version)
{
    // The pointer is left as it was: a version is released once.
    if (version)
        std::free(version->prerelease);
}

} // namespace zv
