// What the two dependents rules share (dependents.cc, user_dependents.cc).
#pragma once

#include <vector>

#include "change/plan.h"

namespace zv::change {

// Whether the change leaves `dep` unmet: it is not met afterwards, and it
// was met before or nothing of its name is left. A dependency that was
// unmet already (merged with ZV_CHANGE_NODEPS) does not block an update.
bool left_unmet(const std::vector<Provider> &before, const std::vector<Provider> &after,
                const Relation &dep);

} // namespace zv::change
