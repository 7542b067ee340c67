// trim: strip white space at both ends of a text, in place.
#include "base/trim.h"

#include <cctype>
#include <cstring>

namespace {

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

void trim(char *text)
{
    if (text[0] == '\0')
        return;
    const char *first = text;
    while (*first != '\0' && is_space(*first))
        ++first;
    if (first != text)
        std::memmove(text, first, std::strlen(first) + 1);
    std::size_t len = std::strlen(text);
    while (len > 0 && is_space(text[len - 1]))
        text[--len] = '\0';
}
