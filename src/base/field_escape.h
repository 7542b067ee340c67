// The escaping of a text into one field of a line-oriented file (the
// installed-version record, the journal, the stage record): every byte at
// or below 0x20, 0x7F and "\" is written "\xHH" with two lowercase hex
// digits, so a field never holds a space or a line break and any byte
// comes back.
#pragma once

#include <string>
#include <string_view>

namespace zv::field {

// Whether `c` is written escaped.
inline bool escaped_byte(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '\\'; }

// The value of one lowercase hex digit, or -1.
inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Appends `text` escaped.
inline void append_escaped(std::string &out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (escaped_byte(c)) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

} // namespace zv::field
