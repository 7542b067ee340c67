#include "check/restore_events.h"

#include "check/text.h"

namespace zv::check {

// The sink is a C function of the caller's: clang's -fsanitize=function
// cannot check its type.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void tell(zv_restore_sink_fn sink, void *user, int32_t kind, const char *text,
          const zv_progress *progress)
{
    if (!sink)
        return;
    zv_restore_event event{kind, text, progress};
    sink(&event, user);
}

void on_progress(const zv_progress *progress, void *user)
{
    auto *to = static_cast<ProgressToSink *>(user);
    tell(to->sink, to->user, ZV_RESTORE_EVENT_PROGRESS, to->text, progress);
}

int give_message(int result, const std::string &text, char **message)
{
    if (!message)
        return result;
    *message = text.empty() ? nullptr : heap_copy(text);
    return result;
}

} // namespace zv::check
