// Facts about istores that the tools check before they call the library.
#pragma once

#include <cstdint>
#include <string>

#include "zarvane.h"

namespace zvtools {

// "the istore of uid 1000" or "the system istore".
std::string istore_label(int scope, uint32_t uid);

// False when the calling process lacks the rights to change /zarvane
// (it then needs root, for example through sudo). A missing /zarvane
// counts as writable here: the istore checks report that.
bool may_write_zarvane();

// True when the user's index and store directories exist.
bool user_istore_exists(uint32_t uid);

// The version text of a merged package ("1.0.0"), read from the name of
// its version directory in the context's store; empty when none is found.
// With several versions, the one the store lists first, as removal takes.
std::string merged_version(const zv_context &ctx, const char *repo, const char *name);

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
