// zvpack's checks of a manifest before it packs it. The installer's reader
// passes over what it cannot use (a PKG_VER it reads as far as it goes, a
// PKG_DEPS of the wrong kind, a group without a name that ends the list
// there); a package built from such a manifest would not say what its
// author wrote, so zvpack refuses it and says what is wrong, with the line
// of a syntax error.
#pragma once

#include <string>

namespace zvtools {

// Why the manifest at `path` (a libconfig file) cannot be packed, or empty
// when its settings have the shapes a package needs.
std::string manifest_shape_problem(const char *path);

} // namespace zvtools
