// Rules for relative paths taken from outside (archive members).
#pragma once

#include <cstring>

namespace zv {

// True when a component of `path` ("a/../b", "..", "a/..") is "..".
// Empty components ("a//b") are passed over.
inline bool has_dotdot_component(const char *path)
{
    for (const char *p = path; *p;) {
        std::size_t n = std::strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p += n;
        while (*p == '/')
            ++p;
    }
    return false;
}

} // namespace zv
