// A uid written as text: an operand of the tools, the name of a user's
// directory below /zarvane/usr/store.
#pragma once

#include <cstdint>
#include <optional>

namespace zv {

// The largest uid accepted. (uid_t)-1 stands for "no change" in chown, so
// an istore of that uid would stay root's; the signed range is the one
// every system call and tool agrees on.
inline constexpr uint32_t kLargestUid = 2147483647;

// Decimal digits only, at most kLargestUid; empty otherwise.
inline std::optional<uint32_t> parse_uid(const char *text)
{
    if (!text || !*text)
        return std::nullopt;
    uint64_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > kLargestUid)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

} // namespace zv
