// The file-conflict rule: a links-tree path belongs to one package of an
// istore. Merging or updating a package that would publish a path that
// another merged package (or another package of the same command line)
// publishes, or that one of them holds as a directory where the other
// publishes a link, is refused. There is no override: every commit links
// the whole store again, so a path taken by force would not stay taken.
// An update may take the paths of the version it replaces, and a package
// removed or replaced by the same command line gives up its paths.
#pragma once

#include "plan.h"

namespace zvtools {

// Prints one refusal per pair of packages that clash, naming both and the
// first 10 paths; false when there was one.
bool check_file_conflicts(const PlanInput &in);

} // namespace zvtools
