// Names that stand for one level of the store (a repository or a package).
#pragma once

#include <cstring>

namespace zv {

// One path component: not empty, not "." or "..", no "/". Anything else
// would name the store itself, a repository, or some other directory.
inline bool single_component(const char *name)
{
    return name && name[0] != '\0' && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0 && std::strchr(name, '/') == nullptr;
}

// A name that can be one component of a store path and one field of an
// index line: one component, and no control character (below 0x20, 0x7F)
// or "::" — a newline would split the index line and "::" move its field
// boundary, so the index would read back a different package.
inline bool usable_store_name(const char *text)
{
    if (!single_component(text))
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return std::strstr(text, "::") == nullptr;
}

} // namespace zv
