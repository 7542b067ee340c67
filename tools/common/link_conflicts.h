// Whether a package's symbolic links and directories can share the links
// tree with the packages merged beside it.
#pragma once

#include <optional>
#include <string>

#include "zarvane.h"

namespace zvtools {

// A links-tree path that one package publishes as a symbolic link and
// another as a directory: the link farm cannot make both, and every later
// relink would fail on it.
struct LinkConflict {
    std::string path;         // below the links tree, as the link farm maps it
    std::string link_owner;   // "repo/name" of the package with the link
    std::string dir_owner;    // "repo/name" of the package with the directory
};

// Compares the version directory `version` of `repo`/`name` in the store
// of `ctx` with every other version directory there. No symbolic link in
// the store is followed. Returns the first conflict found, or none.
std::optional<LinkConflict> find_link_conflict(const zv_context &ctx, const char *repo,
                                               const char *name, const char *version);

} // namespace zvtools
