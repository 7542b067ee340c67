// Which bytes of a text are UTF-8: the one reading of it that the text
// printers (line_safe) and the JSON documents of the tools share.
#pragma once

#include <cstddef>

namespace zv {

// The length of the valid UTF-8 sequence that begins at text[0] (1 to 4),
// or 0 when no valid sequence begins there: a stray continuation byte, a
// sequence cut short by `left` or by a byte that does not continue it, an
// overlong form, a surrogate, or a code point above U+10FFFF.
std::size_t utf8_sequence_length(const char *text, std::size_t left);

} // namespace zv
