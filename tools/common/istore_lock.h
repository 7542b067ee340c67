// The istore's lock, outside a stage.
#pragma once

#include <cstdint>

#include "base/transaction_start.h"
#include "zarvane.h"

namespace zvtools {

// The start of a transaction and its texts, as the change layer makes it.
using zv::kLockDirFailed;
using zv::start_result_text;
using zv::start_transaction;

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
