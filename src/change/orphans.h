// The orphans of an istore: the packages merged as dependencies that no
// package asked for needs any more. A package asked for (or merged before
// the reason was kept) keeps what it depends on, and that keeps what it
// depends on in turn; what nothing keeps so goes with
// zv_change_add_orphans.
#pragma once

#include <vector>

#include "change/installed_set.h"

namespace zv::change {

// The orphans among `merged` (one istore's installed set), in its order.
// A dependency keeps every package of its name, whatever the version.
std::vector<const MergedPackage *> find_orphans(const std::vector<MergedPackage> &merged);

} // namespace zv::change
