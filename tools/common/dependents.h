// The dependents rule: a package that another merged package depends on
// stays, unless the dependent goes with it on the same command line or
// the dependency stays met (by another package of that name, from the
// command line or, for a user, from the system istore). It covers removals
// and updates to a version too old for a dependent. --nodeps lets the
// change go on, saying what it leaves unmet.
#pragma once

#include "plan.h"

namespace zvtools {

// The dependents in the istore itself: a refusal per change (a warning
// each with --nodeps); false when there was a refusal.
bool check_dependents(const PlanInput &in);

// System scope: the packages of every user istore that the change leaves
// without a dependency, each a warning naming the uid and the package
// (never a refusal: any user could otherwise block every system change).
// The user istores are read as untrusted input; what cannot be read is a
// warning too.
void warn_user_dependents(const PlanInput &in);

} // namespace zvtools
