// Text from outside (a package name read from a user's record, a path)
// made safe for one line of plain output.
#pragma once

#include <string>

namespace zv {

// `text` for one line of plain output: bytes below 0x20, 0x7F, "\" and
// every byte that is not part of a valid UTF-8 sequence (base/utf8.h) as
// "\xHH"; every other byte as it is. Every text printer of the tools and
// the library's English lines show names and paths through it.
std::string line_safe(const char *text);

} // namespace zv
