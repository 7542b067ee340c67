// The printout of a package record.
#include <cstdio>

#include "pkg/printable.h"
#include "zarvane.h"

namespace {

// A null list is no list at all; one holding only the terminating entry
// is an empty list, shown by its heading alone.
void show_list(const char *heading, const zv_dep *list)
{
    if (!list) {
        std::printf("%s: (none)\n", heading);
        return;
    }
    std::printf("%s:\n", heading);
    for (const zv_dep *entry = list; entry->name; ++entry)
        std::printf("\t~ %s (%d.%d.%d)\n", entry->name, entry->version.major,
                    entry->version.minor, entry->version.patch);
}

} // namespace

extern "C" ZV_API void zv_show_pkg_props(const zv_pkg *pkg)
{
    if (!pkg) {
        std::fputs("(null pkg)\n", stdout);
        return;
    }
    // The prerelease and the repository are not part of the printout.
    std::printf("Package: %s\n", zv::printable(pkg->name));
    std::printf("Version: %d.%d.%d\n", pkg->version.major, pkg->version.minor,
                pkg->version.patch);
    std::printf("Description: %s\n", zv::printable(pkg->desc));
    std::printf("Maintainer: %s\n", zv::printable(pkg->maint));
    std::printf("Copyright: %s\n", zv::printable(pkg->copyright));
    show_list("Dependencies", pkg->deps);
    show_list("Conflicting packages", pkg->confs);
}
