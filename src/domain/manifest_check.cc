/*
 * Judges a manifest record already read, in the order name, repository, version, prerelease, and
 * returns the message for the first fault it meets, or nullptr when there is none.
 */
#include "domain/manifest_check.h"

#include "domain/semver_order.h"
#include "domain/store_names.h"

namespace zv {

const char *manifest_problem(const zv_pkg &pkg)
{
    if (!pkg.name || !*pkg.name)
        return "the manifest names no package (PKG_NAME)";
    if (!usable_store_name(pkg.name))
        return "the package name (PKG_NAME) cannot be used as a directory name";
    if (!pkg.repo || !*pkg.repo)
        return "the manifest names no repository (PKG_REPO)";
    if (!usable_store_name(pkg.repo))
        return "the repository (PKG_REPO) cannot be used as a directory name";
    // One negative number is enough: 1.-1.0 is refused, while 0.0.0 passes.
    if (pkg.version.major < 0 || pkg.version.minor < 0 || pkg.version.patch < 0)
        return "the manifest gives no version (PKG_VER)";
    if (pkg.version.prerelease)
        return prerelease_problem(pkg.version.prerelease);
    return nullptr;
}

} // namespace zv
