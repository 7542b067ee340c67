// The one rule by which every version text is read into a version record
// (zv_parse_semver and the manifest reader use it), and its release.
#pragma once

#include "zarvane.h"

namespace zv {

// "MAJOR.MINOR.PATCH" read as "%d.%d.%d" would read it (saturated at the
// int32 range, what cannot be read stays 0, never rejected), and the text
// after the first "-" as the prerelease (a heap copy, NULL when none).
// The text is cut to 63 characters first. NULL gives 0.0.0.
zv_semver parse_semver_text(const char *text);

// Releases the prerelease text; the pointer is left as it was.
void free_semver_text(zv_semver *version);

} // namespace zv
