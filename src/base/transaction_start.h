// The start of a transaction as every change of an istore makes it: the
// lock directory first (so that its failure has its own text), then the
// stage.
#pragma once

#include <cstdint>

#include "zarvane.h"

namespace zv {

// The result of a start that failed before the stage was asked for: the
// lock directory (/zarvane/usr/lock) could not be made.
inline constexpr int kLockDirFailed = -1;

// Makes the lock directory when no transaction has made it yet, then
// starts a transaction on `ctx` with zv_init_stage_context. Returns
// kLockDirFailed or that function's result.
int start_transaction(zv_context *ctx, int scope, uint32_t uid);

// What a failed start_transaction (or zv_lock_live_context) means, for
// "Cannot ...: <text>".
const char *start_result_text(int result);

} // namespace zv
