// Fuzz target: zv_parse_semver on any text. The reader never rejects a
// text, so besides the sanitizers' findings it checks what always holds:
// no number is negative (the first "-" ends the numbers), and a prerelease
// exists exactly when a "-" lies within the first 63 characters, holding
// what follows it there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    zv_semver v = zv_parse_semver(text.c_str());

    if (v.major < 0 || v.minor < 0 || v.patch < 0)
        std::abort();
    std::string seen = text.substr(0, std::strlen(text.c_str())).substr(0, 63);
    std::size_t dash = seen.find('-');
    if ((dash == std::string::npos) != (v.prerelease == nullptr))
        std::abort();
    if (v.prerelease && seen.substr(dash + 1) != v.prerelease)
        std::abort();
    zv_free_semver(&v);
    return 0;
}
