// The package manifest reader: a libconfig file with PKG_NAME, PKG_VER,
// PKG_DESC, PKG_MAINT, PKG_COPYRIGHT, PKG_REPO and the lists PKG_DEPS and
// PKG_CONFS of {PKG_NAME, PKG_VER} groups.
#pragma once

#include <optional>
#include <string>

#include "zarvane.h"

namespace zv {

// Reads the manifest at `path` into `pkg`, setting only the fields the
// file has (a field already set is overwritten without being released).
// Include directives cannot open anything. Returns 0, or 2 when `path` or
// `pkg` is NULL or the file cannot be opened, read or parsed (then `pkg`
// is untouched; errno ENOMEM when the parser ran out of memory).
// `version_text`, when given, receives the PKG_VER text as
// the file writes it (nothing when it has none), for the checks of its
// form that the record's numbers cannot tell.
int read_manifest_file(const char *path, zv_pkg *pkg,
                       std::optional<std::string> *version_text = nullptr);

} // namespace zv
