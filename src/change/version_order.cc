// zv_compare_versions: the one version order of the library, for C.
#include "domain/semver_order.h"
#include "zarvane_change.h"

extern "C" ZV_API int zv_compare_versions(const zv_semver *a, const zv_semver *b)
{
    if (!a || !b)
        return 0;
    try {
        int order = zv::compare_versions(zv::SemVer::of(*a), zv::SemVer::of(*b));
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    } catch (...) {
        // Only the copies of the prereleases can fail; then no order is
        // known.
        return 0;
    }
}
