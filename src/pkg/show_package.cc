// The printout of a package record.
#include <cstdio>
#include <string>

#include "base/c_boundary.h"
#include "base/line_safe.h"
#include "pkg/printable.h"
#include "zarvane.h"

namespace {

// A package name as every text printer shows one (base/line_safe.h).
std::string shown_name(const char *name) { return name ? zv::line_safe(name) : zv::printable(name); }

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
        std::printf("\t~ %s (%d.%d.%d)\n", shown_name(entry->name).c_str(), entry->version.major,
                    entry->version.minor, entry->version.patch);
}

void show_package(const zv_pkg *pkg)
{
    if (!pkg) {
        std::fputs("(null pkg)\n", stdout);
        return;
    }
    // The prerelease and the repository are not part of the printout.
    std::printf("Package: %s\n", shown_name(pkg->name).c_str());
    std::printf("Version: %d.%d.%d\n", pkg->version.major, pkg->version.minor,
                pkg->version.patch);
    std::printf("Description: %s\n", zv::printable(pkg->desc));
    std::printf("Maintainer: %s\n", zv::printable(pkg->maint));
    std::printf("Copyright: %s\n", zv::printable(pkg->copyright));
    show_list("Dependencies", pkg->deps);
    show_list("Conflicting packages", pkg->confs);
}

} // namespace

extern "C" ZV_API void zv_show_pkg_props(const zv_pkg *pkg)
{
    zv::at_c_boundary([pkg] { show_package(pkg); });
}
