// The commit of a stage, for the callers inside the library that say
// nothing on the console themselves (the change layer).
#pragma once

#include "zarvane.h"

namespace zv::txn {

// zv_commit_transaction without its console line: a commit whose relink
// fails returns 9 and prints nothing.
int commit_stage(zv_context *ctx);

} // namespace zv::txn
