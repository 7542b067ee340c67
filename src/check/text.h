// Texts of the checks: the English lines they hand out, and the copies a
// C caller receives.
#pragma once

#include <string>

namespace zv::check {

// `text` for one line of plain output: bytes below 0x20, 0x7F and "\" as
// "\xHH", every other byte as it is (the tools write paths and targets
// of a user's trees so).
std::string line_safe(const char *text);

// printf into a string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A heap copy for a C caller, released with free(); null when memory
// runs out.
char *heap_copy(const std::string &text);

} // namespace zv::check
