// zvstore -r: restore a user's istore from a backup made by zvstore -b,
// through the library's checked restore (zarvane_check.h), which judges
// the backup and says what happened; this front end opens the file,
// shows the steps (-V) or a progress line, and prints the outcome. The
// other operations of zvstore sweep first what restores cut short left.
#include "store_restore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>

#include "cli.h"
#include "istore.h"
#include "progress_line.h"
#include "tool_output.h"
#include "base/unique_fd.h"
#include "zarvane_check.h"

namespace zvtools {

namespace {

// What the restore says while it works: its steps under -V, else a
// progress line while it unpacks.
struct Shown {
    bool verbose;
    std::unique_ptr<ProgressLine> line;
};

void on_event(const zv_restore_event *event, void *user)
{
    auto *shown = static_cast<Shown *>(user);
    switch (event->kind) {
    case ZV_RESTORE_EVENT_STEP:
        if (shown->verbose)
            print_info("%s", event->text);
        break;
    case ZV_RESTORE_EVENT_PROGRESS: {
        if (shown->verbose)
            break;
        if (!shown->line)
            shown->line = std::make_unique<ProgressLine>(event->text);
        const zv_progress &p = *event->progress;
        shown->line->update(p.archive_size ? p.archive_bytes : p.bytes, p.files, p.archive_size);
        break;
    }
    case ZV_RESTORE_EVENT_DONE: shown->line.reset(); break;
    case ZV_RESTORE_EVENT_WARNING:
        shown->line.reset();
        print_warning("%s", event->text);
        break;
    }
}

// Prints the restore's line as an error (or as success for
// ZV_CHECKED_RESTORE_OK) and gives the exit status.
int report(int result, const std::string &where, char *message)
{
    std::unique_ptr<char, decltype(&std::free)> owned(message, &std::free);
    if (!message)
        print_error("Cannot restore %s: out of memory", where.c_str());
    else if (result == ZV_CHECKED_RESTORE_OK)
        print_success("%s", message);
    else
        print_error("%s", message);
    return result == ZV_CHECKED_RESTORE_OK ? kExitOk : kExitFailure;
}

} // namespace

int restore_istore(uint32_t uid, const char *in_path, bool verbose)
{
    const std::string where = istore_label(ZV_SCOPE_USR, uid);
    // As zvstore -n makes them, with its messages.
    if (!prepare_user_skeleton())
        return kExitFailure;
    zv_restore *restore = nullptr;
    char *message = nullptr;
    int result = zv_restore_begin(uid, &restore, &message);
    if (result != ZV_CHECKED_RESTORE_OK)
        return report(result, where, message);
    std::unique_ptr<zv_restore, decltype(&zv_restore_end)> held(restore, &zv_restore_end);
    // O_NONBLOCK: a FIFO given as INFILE must not hang the restore; the
    // library refuses anything but a regular file.
    zv::UniqueFd in(::open(in_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        print_error("Cannot restore the istore of uid %u from %s: %s", uid, in_path,
                    std::strerror(errno));
        return kExitFailure;
    }
    Shown shown{verbose, nullptr};
    result = zv_restore_run(restore, in.get(), in_path, on_event, &shown, &message);
    shown.line.reset();
    return report(result, where, message);
}

int restore_system(const char *in_path, bool verbose)
{
    const std::string where = istore_label(ZV_SCOPE_SYS, 0);
    // As zvsys prepares it for every change: the restore replaces it in a
    // transaction of its own.
    if (!prepare_system_istore())
        return kExitFailure;
    zv::UniqueFd in(::open(in_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        print_error("Cannot restore the system istore from %s: %s", in_path, std::strerror(errno));
        return kExitFailure;
    }
    Shown shown{verbose, nullptr};
    char *message = nullptr;
    int result = zv_restore_system(in.get(), in_path, on_event, &shown, &message);
    shown.line.reset();
    return report(result, where, message);
}

} // namespace zvtools
