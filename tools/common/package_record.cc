/*
 * Decides whether a manifest's name, repository and version are fit for a store path and an index
 * line. manifest_problem reports the first failure as text, or null when there is none.
 */
#include "package_record.h"

#include <cstring>

namespace zvtools {

// "." and ".." are refused because they would lead to the directory itself or its parent.
bool single_component(const char *name)
{
    return name && *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           !std::strchr(name, '/');
}

bool usable_store_name(const char *name)
{
    if (!single_component(name))
        return false;
    // The installer refuses these too: a control character or "::" would
    // break the package's line in the index.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    // A single colon passes: "a:b" is usable, "a::b" is not.
    return std::strstr(name, "::") == nullptr;
}

const char *manifest_problem(const zv_pkg &pkg)
{
    // Tested apart from usable_store_name, which also refuses null and empty, so that a missing
    // name gets its own message.
    if (!pkg.name || !*pkg.name)
        return "the manifest names no package (PKG_NAME)";
    if (!usable_store_name(pkg.name))
        return "the package name (PKG_NAME) cannot be used as a directory name";
    if (!pkg.repo || !*pkg.repo)
        return "the manifest names no repository (PKG_REPO)";
    if (!usable_store_name(pkg.repo))
        return "the repository (PKG_REPO) cannot be used as a directory name";
    // Only a negative part counts as missing, so 0.0.0 passes.
    if (pkg.version.major < 0 || pkg.version.minor < 0 || pkg.version.patch < 0)
        return "the manifest gives no version (PKG_VER)";
    return nullptr;
}

} // namespace zvtools
