// Rules for relative paths taken from outside (archive members).
#pragma once

#include <cstring>
#include <string_view>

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

enum class SlashAtEnd { Refused, Allowed };

// True when `path` is relative and each of its components is a plain
// name: none empty (so no leading "/" and no "//"), "." or "..". With
// SlashAtEnd::Allowed one "/" may end it, as an archive names a
// directory member.
inline bool plain_relative_path(std::string_view path, SlashAtEnd slash = SlashAtEnd::Refused)
{
    if (slash == SlashAtEnd::Allowed && !path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return false;
    for (std::size_t start = 0;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace zv
