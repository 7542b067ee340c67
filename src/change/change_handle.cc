// The C interface of the change handle: every call converts what the
// phases find into the caller's problem list, and nothing thrown inside
// reaches the caller.
#include <fcntl.h>
#include <new>

#include "domain/layout.h"
#include "domain/result_texts.h"
#include "change/handle.h"
#include "change/problem_texts.h"

namespace {

using zv::change::Problems;
using zv::change::State;

// zv_change_open returns null for a bit outside this mask, so a new flag has to be added here
// before a caller can pass it.
constexpr unsigned kKnownFlags =
    ZV_CHANGE_DRY_RUN | ZV_CHANGE_NODEPS | ZV_CHANGE_DOWNGRADE | ZV_CHANGE_VERBOSE;

// Runs one phase and hands its problems out. Memory that runs out, in the
// phase or in the hand-out, refuses the change: the stage goes, and the
// caller learns it from the result (and from a problem, if one fits).
template <class Phase>
int run_phase(zv_change *change, zv_problem_list *problems, Phase &&phase)
{
    if (!change)
        return ZV_CHANGE_MISUSE;
    Problems found;
    int result;
    try {
        result = phase(*change, found);
    } catch (...) {
        // From here plan and commit answer ZV_CHANGE_MISUSE, since they want the states Adding and
        // Planned. The release cannot abort a commit that was made: commit clears `holding` as
        // soon as the stage is committed.
        change->release();
        change->state = State::Refused;
        found = Problems();
        try {
            // Adding even this one problem can throw when memory is short; then the result code
            // alone tells the caller.
            found.add(zv::change::texts::no_memory());
        } catch (...) {
        }
        (void)zv::change::hand_out(found, problems);
        return ZV_CHANGE_NO_MEMORY;
    }
    if (!zv::change::hand_out(found, problems)) {
        // A commit that is made stays made; anything before it is undone,
        // since its warnings would go unsaid.
        if (change->state != State::Committed) {
            change->release();
            change->state = State::Refused;
        }
        return ZV_CHANGE_NO_MEMORY;
    }
    // A refusal does not by itself end the change: plan and commit set State::Refused themselves,
    // while a refused add_rollback leaves the state at Adding.
    return result;
}

} // namespace

// The sink is a C function of the caller's: clang's -fsanitize=function
// cannot check its type.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void zv_change::tell(zv_event_kind kind, const std::string &text, const zv_progress *progress) const
{
    if (!sink)
        return;
    // The event borrows `text` and `progress` for the length of the call, so a sink that keeps
    // either must copy it.
    zv_event event{kind, text.c_str(), progress};
    sink(&event, sink_user);
}

void zv_change::step(const std::string &text) const
{
    if (flags & ZV_CHANGE_VERBOSE)
        tell(ZV_EVENT_STEP, text, nullptr);
}

// Calling this again does no harm, as `holding` is cleared after the abort. A dry run never sets
// `holding`, so there is no stage to abort.
void zv_change::release()
{
    if (holding)
        (void)zv_abort_transaction(&istore);
    holding = false;
    drop_unpacked();
}

// Commit calls this only after the last install, because install reads the payload through
// `item->unpacked`. The items themselves stay.
void zv_change::drop_unpacked()
{
    for (auto &item : items)
        item->unpacked.reset();
    unpack.reset();
}

extern "C" ZV_API zv_change *zv_change_open(int scope, uint32_t uid, unsigned flags)
{
    if (!zv::layout::known_scope(scope) || (flags & ~kKnownFlags) != 0 ||
        (scope == ZV_SCOPE_USR && uid < zv::layout::kFirstUserUid))
        return nullptr;
    try {
        auto *change = new zv_change{};
        change->scope = scope;
        // The system istore has one owner, so the uid passed with it is ignored: ZV_SCOPE_SYS with
        // 1000 is kept as 0.
        change->uid = scope == ZV_SCOPE_SYS ? 0 : uid;
        change->flags = flags;
        change->where = zv::istore_label(scope, change->uid);
        // Zero is a valid descriptor, so -1 stands for no lock; plan aborts a failed start only
        // when this is 0 or more.
        change->istore.lock_fd = -1;
        return change;
    } catch (...) {
        return nullptr;
    }
}

extern "C" ZV_API void zv_change_set_sink(zv_change *change, zv_change_sink_fn fn, void *user)
{
    if (!change)
        return;
    change->sink = fn;
    change->sink_user = fn ? user : nullptr;
}

extern "C" ZV_API int zv_change_add_package(zv_change *change, bool update, int fd,
                                            const char *label, zv_problem_list *problems)
{
    return run_phase(change, problems, [&](zv_change &c, Problems &found) {
        // With this reason an update inherits the dependency mark of the version it replaces,
        // while a merge gets none.
        return zv::change::add_package(c, update, fd, label, ZV_REASON_AS_BEFORE, found);
    });
}

extern "C" ZV_API int zv_change_add_package_as(zv_change *change, bool update, int fd,
                                               const char *label, int reason,
                                               zv_problem_list *problems)
{
    return run_phase(change, problems, [&](zv_change &c, Problems &found) {
        return zv::change::add_package(c, update, fd, label, reason, found);
    });
}

extern "C" ZV_API int zv_change_set_reason(zv_change *change, const char *name, int reason,
                                           zv_problem_list *problems)
{
    return run_phase(change, problems, [&](zv_change &c, Problems &found) {
        return zv::change::set_reason(c, name, reason, found);
    });
}

extern "C" ZV_API int zv_change_add_orphans(zv_change *change, zv_problem_list *problems)
{
    return run_phase(change, problems, [](zv_change &c, Problems &found) {
        return zv::change::add_orphans(c, found);
    });
}

extern "C" ZV_API int zv_change_add_removal(zv_change *change, const char *name,
                                            zv_problem_list *problems)
{
    return run_phase(change, problems, [&](zv_change &c, Problems &found) {
        return zv::change::add_removal(c, name, found);
    });
}

// A rollback stands alone: it is refused once the handle holds items, reasons, orphans or another
// rollback. Plan then checks that the kept change still has the same sequence number.
extern "C" ZV_API int zv_change_add_rollback(zv_change *change, zv_problem_list *problems)
{
    return run_phase(change, problems, [](zv_change &c, Problems &found) {
        return zv::change::add_rollback(c, found);
    });
}

extern "C" ZV_API int zv_forget_changes(int scope, uint32_t uid)
{
    if (!zv::layout::known_scope(scope))
        return -1;
    return zv::txn::forget_generations(scope, scope == ZV_SCOPE_SYS ? 0 : uid);
}

extern "C" ZV_API int zv_change_plan(zv_change *change, zv_problem_list *problems)
{
    return run_phase(change, problems,
                     [](zv_change &c, Problems &found) { return zv::change::plan(c, found); });
}

extern "C" ZV_API int zv_change_commit(zv_change *change, zv_problem_list *problems)
{
    return run_phase(change, problems,
                     [](zv_change &c, Problems &found) { return zv::change::commit(c, found); });
}

extern "C" ZV_API size_t zv_change_step_count(const zv_change *change)
{
    // A refused commit leaves `steps` filled, so the state has to hide them: three planned steps
    // count as 0 after the refusal.
    if (!change || (change->state != State::Planned && change->state != State::Committed))
        return 0;
    return change->steps.size();
}

extern "C" ZV_API bool zv_change_step_at(const zv_change *change, size_t i, zv_step *step)
{
    // The count is 0 for a null handle, so this test also guards the access below.
    if (!step || i >= zv_change_step_count(change))
        return false;
    const zv::change::StepTexts &s = change->steps[i];
    step->kind = s.kind;
    step->repo = s.repo.c_str();
    step->name = s.name.c_str();
    // The strings belong to the handle and last until it is closed. A downgrade from 2.0.0 to
    // 1.4.0 gives version 1.4.0 and old_version 2.0.0; a removal has only the old one, a merge
    // only the new one.
    step->version = s.kind == ZV_STEP_REMOVE ? nullptr : s.version.c_str();
    step->old_version = s.kind == ZV_STEP_MERGE ? nullptr : s.old_version.c_str();
    return true;
}

extern "C" ZV_API void zv_change_close(zv_change *change)
{
    if (!change)
        return;
    // A change that was planned but not committed still holds its stage and lock, which have to go
    // before the handle does.
    change->release();
    delete change;
}
