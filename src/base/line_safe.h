// Text from outside (a package name read from a user's record, a path)
// made safe for one line of plain output.
#pragma once

#include <string>

namespace zv {

// `text` for one line of plain output: bytes below 0x20, 0x7F and "\" as
// "\xHH", every other byte as it is.
std::string line_safe(const char *text);

} // namespace zv
