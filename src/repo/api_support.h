// What every function of zarvane_repo.h shares: nothing thrown reaches a
// C caller, and texts handed out are malloc'd copies.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/line_safe.h"
#include "zarvane_repo.h"

namespace zvrepo {

// Runs `body`, which returns a zv_repo_result. The only exceptions of the
// repository code are allocation failures: one becomes ZV_REPO_NO_MEMORY,
// with "memory ran out" in `error` when there is one.
template <class Body>
int guarded(std::string *error, Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        if (error)
            error->assign("memory ran out");  // short enough to need no memory
        return ZV_REPO_NO_MEMORY;
    }
}

// A malloc'd copy of `text` for the caller (released with free());
// throws std::bad_alloc when there is no memory for it.
inline char *copy_text(const std::string &text)
{
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (!out)
        throw std::bad_alloc();
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Sets `*message` (when `message` is not NULL) to a copy of `text` made
// one line of plain output (line_safe: the names and paths in it are
// outside text), or to NULL when `text` is empty or no memory is left
// for it.
inline void hand_out(char **message, const std::string &text) noexcept
{
    if (!message)
        return;
    *message = nullptr;
    if (text.empty())
        return;
    try {
        *message = strdup(zv::line_safe(text.c_str()).c_str());
    } catch (...) {
    }
}

} // namespace zvrepo
