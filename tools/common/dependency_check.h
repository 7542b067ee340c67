// The dependency rules of a package that is merged or updated: each
// dependency "NAME X.Y.Z" must be met, once the command line is done, by a
// package of that name whose version is X.Y.Z or higher (in the istore, on
// the same command line or, for a user, in the system istore); and its
// declared conflicts hold in both directions: its own against the packages
// merged in the istore and on the command line, and theirs against it.
#pragma once

#include "plan.h"

namespace zvtools {

// Prints a refusal for each unmet dependency (a warning with --nodeps) and
// each conflict; false when there was a refusal.
bool check_dependencies(const PlanInput &in);

} // namespace zvtools
