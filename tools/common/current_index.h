// The reading of an index directory's `current` link lives in the domain
// rules (domain/current_index.h), shared with the repository library.
#pragma once

#include "domain/current_index.h"

namespace zvtools {

using zv::CurrentIndex;
using zv::kMaxIndexFileBytes;
using zv::index_read_limit;
using zv::read_current_index;

} // namespace zvtools
