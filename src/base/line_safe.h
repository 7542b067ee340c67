// Outside text in one line of plain output: a name read from an istore or
// a repository may hold any byte, and a message must stay one line that
// a terminal shows as it is.
#pragma once

#include <string>

namespace zv {

// `text` with bytes below 0x20, 0x7F and "\" as "\xHH", every other byte
// as it is.
std::string line_safe(const char *text);

} // namespace zv
