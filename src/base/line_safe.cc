/*
 * Walks the text one UTF-8 sequence at a time, copying it whole or escaping one byte and resuming
 * at the next.
 */
#include "base/line_safe.h"

#include <cstring>

#include "base/utf8.h"

namespace zv {

std::string line_safe(const char *text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    const std::size_t size = std::strlen(text);
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = utf8_sequence_length(text + i, size - i);
        // Escaping the backslash itself keeps escapes unambiguous: a newline becomes \x0a, a
        // literal backslash \x5c.
        if (n == 0 || c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
            continue;
        }
        out.append(text + i, n);
        i += n;
    }
    return out;
}

} // namespace zv
