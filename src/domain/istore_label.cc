#include "domain/istore_label.h"

#include <cstdio>

#include "zarvane.h"

namespace zv {

std::string istore_label(int scope, uint32_t uid)
{
    if (scope == ZV_SCOPE_SYS)
        return "the system istore";
    // Through snprintf, as everywhere in the base (see domain/semver_order.cc).
    char text[48];
    std::snprintf(text, sizeof text, "the istore of uid %u", uid);
    return text;
}

} // namespace zv
