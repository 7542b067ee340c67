// What an index says about a package, taken from the package file's own
// manifest (read with the same reader as the installer).
#pragma once

#include <string>

#include "index_format.h"

namespace zvrepo {

// Fills repository, name, version, dependencies, conflicts and
// description of `entry` from the manifest of the archive at `path`.
// False with `error` set when the archive or its manifest is unusable or
// cannot be listed in an index.
bool read_package_facts(const char *path, IndexEntry &entry, std::string &error);
// The same from the archive open at `fd`, read from where it stands.
bool read_package_facts_fd(int fd, IndexEntry &entry, std::string &error);

// read_package_facts for a package to publish, whose every member is
// read too: one outside its payload makes it no package of its manifest.
bool read_published_package(const char *path, IndexEntry &entry, std::string &error);

} // namespace zvrepo
