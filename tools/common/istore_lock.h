// The istore's lock, outside a stage.
#pragma once

#include <cstdint>

#include "zarvane.h"

namespace zvtools {

// The istore's lock, held by operations that work on the live istore
// outside a stage (backup, deletion). It is taken the way every
// transaction starts, so that a commit a crash interrupted is recovered
// first and the operation sees the whole istore; the stage made with it
// goes unused and is thrown away, and the lock released, when destroyed.
class IstoreLock {
public:
    IstoreLock() = default;
    ~IstoreLock();
    IstoreLock(const IstoreLock &) = delete;
    IstoreLock &operator=(const IstoreLock &) = delete;

    // Result of zv_init_stage_context (0 taken, 1 held elsewhere, 2 or 3
    // the transaction could not be prepared, 7 misuse).
    int take(int scope, uint32_t uid);

private:
    zv_context ctx_{};
    bool held_ = false;
};

} // namespace zvtools
