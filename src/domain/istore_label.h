// How messages name an istore.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

// "the istore of uid 1000" or "the system istore" (ZV_SCOPE_SYS).
std::string istore_label(int scope, uint32_t uid);

} // namespace zv
