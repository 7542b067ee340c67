// The istore's lock, outside a stage.
#pragma once

#include <cstdint>

#include "domain/result_texts.h"
#include "zarvane.h"

namespace zvtools {

// The start that failed to make the lock directory, and what each start
// result means (domain/result_texts.h).
using zv::kLockDirFailed;
using zv::start_result_text;

// Makes the lock directory when no transaction has made it yet, then
// starts a transaction on `ctx` with zv_init_stage_context. Returns
// kLockDirFailed or that function's result.
int start_transaction(zv_context *ctx, int scope, uint32_t uid);

// The istore's lock, held by operations that work on the live istore
// outside a stage (backup, deletion, restore). It is taken with the
// recovery every transaction's start runs, so that a commit a crash
// interrupted is recovered first and the operation sees the whole istore,
// but without a stage; the lock is released when destroyed.
class IstoreLock {
public:
    IstoreLock() = default;
    ~IstoreLock();
    IstoreLock(const IstoreLock &) = delete;
    IstoreLock &operator=(const IstoreLock &) = delete;

    // Result of zv_lock_live_context (0 taken, 1 held elsewhere, 2 an
    // interrupted commit could not be recovered, 7 misuse), or
    // kLockDirFailed.
    int take(int scope, uint32_t uid);

private:
    zv_context ctx_{};
    bool held_ = false;
};

} // namespace zvtools
