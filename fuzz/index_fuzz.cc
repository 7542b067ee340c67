// Fuzz target: zv_parse_index on any bytes as a stream. Besides the
// sanitizers' findings it checks the record's shape: `count` entries with
// three texts each, every text trimmed and free of newlines (lines are
// read whole, however long), and an entry list that is null exactly when
// it is empty.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zarvane.h"

namespace {

void check_text(const char *text)
{
    if (!text)
        std::abort();
    std::size_t n = std::strlen(text);
    if (std::strchr(text, '\n'))
        std::abort();
    if (n > 0 && (std::isspace(static_cast<unsigned char>(text[0])) ||
                  std::isspace(static_cast<unsigned char>(text[n - 1]))))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen refuses a buffer of size 0; an empty stream is /dev/null's.
    FILE *stream = size ? ::fmemopen(const_cast<uint8_t *>(data), size, "r")
                        : std::fopen("/dev/null", "r");
    if (!stream)
        return 0;
    zv_index idx;
    int rc = zv_parse_index(&idx, stream);
    std::fclose(stream);
    if (rc != 0 && rc != -1)
        std::abort();
    if ((idx.count == 0) != (idx.entries == nullptr))
        std::abort();
    for (std::size_t i = 0; i < idx.count; ++i) {
        check_text(idx.entries[i].repo);
        check_text(idx.entries[i].name);
        check_text(idx.entries[i].version);
    }
    zv_free_index(&idx);
    if (idx.entries != nullptr || idx.count != 0)
        std::abort();
    return 0;
}
