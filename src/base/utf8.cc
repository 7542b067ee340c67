/*
 * Decodes the one sequence at the start of a text: the lead byte sets its length and least code
 * point, the following bytes add six bits each, and the range is judged last.
 */
#include "base/utf8.h"

namespace zv {

std::size_t utf8_sequence_length(const char *text, std::size_t left)
{
    if (left == 0)
        return 0;
    auto byte = [text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(0);
    if (c < 0x80)
        return 1;
    std::size_t n;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads n bytes unchecked.
    if (n > left)
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    // C0 80 decodes to 0, below its min of 0x80: overlong, so refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace zv
