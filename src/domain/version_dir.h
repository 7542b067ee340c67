// The name of a version directory in the store: "NAME-X.Y.Z", below
// store/REPO/NAME. Installation makes it, zvpack names its archive and
// payload prefix after it, and the index rebuild, the tools and zvquery
// read the version back out of it.
#pragma once

#include <cstring>

#include "base/dir_walk.h"
#include "base/path_buffer.h"
#include "zarvane.h"

namespace zv {

// "NAME-X.Y.Z" (the prerelease is not part of the name).
template <std::size_t N>
PathBuffer<N> &format_version_dir(PathBuffer<N> &out, const char *name, const zv_semver &v)
{
    return out.format("%s-%d.%d.%d", name, v.major, v.minor, v.patch);
}

// The installed version directory of a package: the first entry of the
// package directory `dir` (a DirStream or an open DIR) in listing order
// whose name does not begin with ".". The index, removal, the record
// reader and the tools all take it so. Null when there is none; the name
// stays valid until `dir` is read again. `look()` is called for each name
// listed on the way, hidden ones included; when it returns false the
// listing stops there, and null is returned.
template <class Dir, class Look>
const char *installed_version_entry(Dir &&dir, Look &&look)
{
    const char *found = nullptr;
    for_each_entry(dir, Hidden::Keep, [&](const dirent &entry) {
        if (!look())
            return false;
        if (skipped_name(entry.d_name, Hidden::Skip))
            return true;
        found = entry.d_name;
        return false;
    });
    return found;
}

template <class Dir>
const char *installed_version_entry(Dir &&dir)
{
    return installed_version_entry(dir, [] { return true; });
}

// How the "NAME-" in front of the version is taken off.
enum class VersionPrefix {
    Compared, // the entry must begin with "NAME-"
    ByCount,  // as many bytes as "NAME-" has are dropped, whatever they
              // are: how the index has always read a package directory
};

// The version text in the version-directory name `entry` of the package
// `name`: what follows "NAME-". Null when nothing follows it, or (when
// compared) the entry does not begin with "NAME-".
inline const char *version_in_dir_name(const char *entry, const char *name,
                                       VersionPrefix prefix = VersionPrefix::Compared)
{
    if (!entry || !name)
        return nullptr;
    std::size_t drop = std::strlen(name) + 1;
    if (std::strlen(entry) <= drop)
        return nullptr;
    if (prefix == VersionPrefix::Compared
        && (std::strncmp(entry, name, drop - 1) != 0 || entry[drop - 1] != '-'))
        return nullptr;
    return entry + drop;
}

} // namespace zv
