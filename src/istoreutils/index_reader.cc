// zv_parse_index and zv_free_index: read an index file into a zv_index.
// The reader accepts more than the writers produce: comments, blank lines,
// free spacing and setting names it does not know.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/c_boundary.h"
#include "base/trim.h"
#include "zarvane.h"

namespace {

// Stores the low 32 bits of the value, with strtol's reading of the text.
int32_t setting_value(const char *text)
{
    long value = std::strtol(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

void read_setting(zv_index *idx, char *line, char *equals)
{
    *equals = '\0';
    char *value = equals + 1;
    trim(line);
    trim(value);
    if (std::strcmp(line, "uid") == 0)
        idx->uid = setting_value(value);
    else if (std::strcmp(line, "listed") == 0)
        idx->listed = setting_value(value);
}

// Appends one entry holding copies of the three texts. Returns false when
// memory runs out; nothing of the line is then left behind.
bool append_entry(zv_index *idx, const char *repo, const char *name, const char *version)
{
    char *texts[3] = {::strdup(repo), ::strdup(name), ::strdup(version)};
    void *grown = nullptr;
    if (texts[0] && texts[1] && texts[2])
        grown = std::realloc(idx->entries, (idx->count + 1) * sizeof(zv_index_entry));
    if (!grown) {
        for (char *text : texts)
            std::free(text);
        return false;
    }
    idx->entries = static_cast<zv_index_entry *>(grown);
    idx->entries[idx->count] = zv_index_entry{texts[0], texts[1], texts[2]};
    ++idx->count;
    return true;
}

// "repo::name::version"; a missing version reads as "unknown", and any
// further "::" belongs to the version.
bool read_package(zv_index *idx, char *line, char *separator)
{
    *separator = '\0';
    char *repo = line;
    char *name = separator + 2;
    char *version = nullptr;
    if (char *second = std::strstr(name, "::")) {
        *second = '\0';
        version = second + 2;
        trim(version);
    }
    trim(repo);
    trim(name);
    return append_entry(idx, repo, name, version ? version : "unknown");
}

} // namespace

namespace {

int parse_index(zv_index *idx, FILE *stream)
{
    if (!idx)
        return -1;
    idx->uid = -1;
    idx->listed = -1;
    idx->entries = nullptr;
    idx->count = 0;
    if (!stream)
        return 0;

    // Whole lines, however long: a package line can outgrow any fixed
    // buffer (two 255-byte names and a version), and a piece of a line
    // must never be read as a line of its own.
    char *line = nullptr;
    std::size_t capacity = 0;
    int result = 0;
    while (::getline(&line, &capacity, stream) >= 0) {
        trim(line);
        if (line[0] == '\0' || line[0] == '#')
            continue;
        // A line with "=" is a setting line even when it also holds "::".
        if (char *equals = std::strchr(line, '=')) {
            read_setting(idx, line, equals);
        } else if (char *separator = std::strstr(line, "::")) {
            if (!read_package(idx, line, separator)) {
                result = -1;
                break;
            }
        }
    }
    // getline also stops when it cannot grow its buffer; that is neither
    // the end of the stream nor a read error.
    if (result == 0 && !std::feof(stream) && !std::ferror(stream))
        result = -1;
    std::free(line);
    return result;
}

} // namespace

extern "C" ZV_API int zv_parse_index(zv_index *idx, FILE *stream)
{
    return zv::at_c_boundary(-1, [&] { return parse_index(idx, stream); });
}

extern "C" ZV_API void zv_free_index(zv_index *idx)
{
    if (!idx)
        return;
    for (std::size_t i = 0; i < idx->count; ++i) {
        std::free(idx->entries[i].repo);
        std::free(idx->entries[i].name);
        std::free(idx->entries[i].version);
    }
    std::free(idx->entries);
    idx->entries = nullptr;
    idx->count = 0;
}
