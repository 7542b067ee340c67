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

} // namespace zv
