// The owner of a manifest's record and the manifest checks live in the
// domain rules (domain/package_record.h), shared with the repository
// library.
#pragma once

#include "domain/package_record.h"

namespace zvtools {

using zv::manifest_problem;
using zv::PackageRecord;

} // namespace zvtools
