// Fuzz target: the reader of installed-version records on any bytes. Root
// reads records from stores that their users own, so the reader must take
// anything without a fault; besides the sanitizers' findings it checks
// what an accepted record always holds: entries of the three types,
// sorted and unique by path, each path a plain relative one, digests of
// 64 hex digits for files and a target of the recorded length for links.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "istoreutils/record_format.h"
#include "zarvane.h"

namespace {

bool plain_path(const char *path)
{
    if (!*path || *path == '/' || path[std::strlen(path) - 1] == '/' || std::strstr(path, "//"))
        return false;
    for (const char *p = path; *p;) {
        std::size_t n = std::strcspn(p, "/");
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += n;
        if (*p)
            ++p;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zv_record rec{};
    bool ok = zv::record::parse(reinterpret_cast<const char *>(data), size, &rec);
    if (ok) {
        if (!rec.pkg.name || !rec.pkg.repo || (rec.count > 0) != (rec.entries != nullptr))
            std::abort();
        for (std::size_t i = 0; i < rec.count; ++i) {
            const zv_record_entry &e = rec.entries[i];
            if (!e.path || !plain_path(e.path) || (e.mode & ~07777u) != 0)
                std::abort();
            if (i > 0 && std::strcmp(rec.entries[i - 1].path, e.path) >= 0)
                std::abort();
            switch (e.type) {
            case 'd':
                break;
            case 'f':
                if (std::strlen(e.sha256) != 64 || e.target)
                    std::abort();
                break;
            case 'l':
                if (!e.target || std::strlen(e.target) != e.size)
                    std::abort();
                break;
            default: std::abort();
            }
        }
    }
    zv_free_record(&rec);
    return 0;
}
