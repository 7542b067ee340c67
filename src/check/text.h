// Texts of the checks: the English lines they hand out, and the copies a
// C caller receives.
#pragma once

#include <string>

#include "base/line_safe.h"

namespace zv::check {

// `text` for one line of plain output (base/line_safe.h): the tools write
// paths and targets of a user's trees so.
using zv::line_safe;

// printf into a string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A heap copy for a C caller, released with free(); null when memory
// runs out.
char *heap_copy(const std::string &text);

} // namespace zv::check
