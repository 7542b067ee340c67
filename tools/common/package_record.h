// The owner of a manifest's record (domain/package_record.h, shared with
// the repository library) and the checks a manifest must pass before a
// package can be built or installed (domain/manifest_check.h).
#pragma once

#include "domain/package_record.h"

namespace zvtools {

using zv::manifest_problem;
using zv::PackageRecord;

} // namespace zvtools
