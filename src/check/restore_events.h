// What the checked restores (a user's istore, the system's) tell their
// sink, and how their messages reach a C caller: one copy for both.
#pragma once

#include <string>

#include "zarvane_check.h"

namespace zv::check {

// Tells the caller's sink (may be null) one event.
void tell(zv_restore_sink_fn sink, void *user, int32_t kind, const char *text,
          const zv_progress *progress = nullptr);

// The unpacking's progress, for the sink: give on_progress as the
// zv_progress_fn and this as its user pointer.
struct ProgressToSink {
    zv_restore_sink_fn sink;
    void *user;
    const char *text;
};
void on_progress(const zv_progress *progress, void *user);

// Hands `text` to the caller's `message` (NULL when there is none or
// memory runs out) and returns `result`.
int give_message(int result, const std::string &text, char **message);

} // namespace zv::check
