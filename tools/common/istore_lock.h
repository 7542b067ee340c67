// The istore's lock, outside a stage.
#pragma once

#include <cstdint>

#include "zarvane.h"

namespace zvtools {

// The istore's lock, held outside a stage by operations that must not run
// beside a transaction (backup, deletion). Released when destroyed.
class IstoreLock {
public:
    IstoreLock() = default;
    ~IstoreLock();
    IstoreLock(const IstoreLock &) = delete;
    IstoreLock &operator=(const IstoreLock &) = delete;

    // Result of zv_begin_transaction (0 taken, 1 held elsewhere, 7 misuse).
    int take(int scope, uint32_t uid);

private:
    zv_context ctx_{};
    bool held_ = false;
};

} // namespace zvtools
