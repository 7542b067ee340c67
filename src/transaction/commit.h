// The commit of a stage, for the callers inside the library that say
// nothing on the console themselves (the change layer).
#pragma once

#include "zarvane.h"

namespace zv::txn {

// zv_commit_transaction without its console line: a commit whose relink
// fails returns 9 and prints nothing. With `noted`, the caller vouches
// that nothing was written into the stage but by the library's own
// operations, which note what they touch: the commit may then flush only
// what they wrote (see commit_flush.h) instead of the whole file system.
int commit_stage(zv_context *ctx, bool noted = false);

} // namespace zv::txn
