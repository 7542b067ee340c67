// Holds as changes make them: a rollback that commits holds each package
// it brought back at the version it brought, and every commit ends the
// holds of the packages it changed otherwise; and the C interface that
// reads and releases them.
#include <cstdlib>
#include <cstring>
#include <new>

#include "domain/layout.h"
#include "domain/results.h"
#include "change/handle.h"
#include "transaction/holds.h"
#include "zarvane_change.h"

namespace zv::change {
namespace {

bool same_package(const txn::Hold &hold, const std::string &repo, const std::string &name)
{
    return hold.repo == repo && hold.name == name;
}

bool same_holds(const std::vector<txn::Hold> &a, const std::vector<txn::Hold> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_package(a[i], b[i].repo, b[i].name) || a[i].version != b[i].version)
            return false;
    return true;
}

int read_result(txn::HoldsRead read)
{
    switch (read) {
    case txn::HoldsRead::Ok: return ZV_HOLD_OK;
    case txn::HoldsRead::Denied: return ZV_HOLD_DENIED;
    case txn::HoldsRead::Damaged: break;
    }
    return ZV_HOLD_DAMAGED;
}

bool holds_path(int scope, uint32_t uid, txn::TxnPaths &paths)
{
    return layout::known_scope(scope) && (scope == ZV_SCOPE_SYS || uid >= layout::kFirstUserUid) &&
           txn::txn_paths(scope, scope == ZV_SCOPE_SYS ? 0 : uid, paths);
}

void free_hold(zv_hold &hold)
{
    for (char *text : {hold.repo, hold.name, hold.version})
        std::free(text);
    hold = zv_hold{};
}

// `holds` as a C list into `out`; false when memory ran out (`out` is
// empty then).
bool hand_out_holds(const std::vector<txn::Hold> &holds, zv_hold_list &out)
{
    out = zv_hold_list{};
    if (holds.empty())
        return true;
    out.items = static_cast<zv_hold *>(std::calloc(holds.size(), sizeof(zv_hold)));
    if (!out.items)
        return false;
    for (const txn::Hold &hold : holds) {
        zv_hold &to = out.items[out.count++];
        to.repo = ::strdup(hold.repo.c_str());
        to.name = ::strdup(hold.name.c_str());
        to.version = ::strdup(hold.version.c_str());
        if (!to.repo || !to.name || !to.version) {
            zv_free_hold_list(&out);
            return false;
        }
    }
    return true;
}

// Ends the holds of `names`; `out` (may be null) gets them before the
// file is written, so that no hold ends unsaid.
int release(int scope, uint32_t uid, const char *const *names, std::size_t count,
            zv_hold_list *out)
{
    txn::TxnPaths paths;
    if (!holds_path(scope, uid, paths))
        return ZV_HOLD_MISUSE;
    auto named = [&](const txn::Hold &hold) {
        for (std::size_t i = 0; i < count; ++i)
            if (hold.name == names[i])
                return true;
        return false;
    };
    auto any_named = [&](const std::vector<txn::Hold> &holds) {
        for (const txn::Hold &hold : holds)
            if (named(hold))
                return true;
        return false;
    };
    std::vector<txn::Hold> holds;
    if (int read = read_result(txn::read_holds(paths.holds.c_str(), holds)); read != ZV_HOLD_OK)
        return read;
    if (!any_named(holds))
        return ZV_HOLD_OK;
    // Under the lock, which a commit keeps while it brings the holds up
    // to date: read again, since one may have done so meanwhile.
    zv_context ctx;
    zv_init_live_context(&ctx, scope, scope == ZV_SCOPE_SYS ? 0 : uid);
    if (zv_begin_transaction(&ctx) != kTxnOk)
        return ZV_HOLD_BUSY;
    UniqueFd lock(ctx.lock_fd);
    if (int read = read_result(txn::read_holds(paths.holds.c_str(), holds)); read != ZV_HOLD_OK)
        return read;
    std::vector<txn::Hold> kept, released;
    for (txn::Hold &hold : holds)
        (named(hold) ? released : kept).push_back(std::move(hold));
    if (released.empty())
        return ZV_HOLD_OK;
    if (out && !hand_out_holds(released, *out))
        return ZV_HOLD_NO_MEMORY;
    if (!txn::write_holds(paths.holds.c_str(), kept)) {
        if (out)
            zv_free_hold_list(out);
        return ZV_HOLD_FAILED;
    }
    return ZV_HOLD_OK;
}

} // namespace

bool settle_holds(const zv_change &change)
{
    txn::TxnPaths paths;
    if (!txn::txn_paths(change.scope, change.uid, paths))
        return false;
    std::vector<txn::Hold> before;
    switch (txn::read_holds(paths.holds.c_str(), before)) {
    case txn::HoldsRead::Ok: break;
    case txn::HoldsRead::Denied: return false;
    case txn::HoldsRead::Damaged:
        // Holds no one can read hold nothing; a rollback's own replace
        // them, any other change leaves them to be said where they are
        // read.
        if (!change.rollback)
            return true;
        before.clear();
        break;
    }
    std::vector<txn::Hold> after;
    for (const txn::Hold &hold : before) {
        bool changed = false;
        for (const StepTexts &step : change.steps)
            changed = changed || same_package(hold, step.repo, step.name);
        if (!changed)
            after.push_back(hold);
    }
    if (change.rollback)
        for (const StepTexts &step : change.steps)
            if (step.kind != ZV_STEP_REMOVE)
                after.push_back(txn::Hold{step.repo, step.name, step.version});
    return same_holds(before, after) || txn::write_holds(paths.holds.c_str(), after);
}

} // namespace zv::change

extern "C" ZV_API int zv_read_holds(int scope, uint32_t uid, zv_hold_list *out)
{
    if (!out)
        return ZV_HOLD_MISUSE;
    *out = zv_hold_list{};
    try {
        zv::txn::TxnPaths paths;
        if (!zv::change::holds_path(scope, uid, paths))
            return ZV_HOLD_MISUSE;
        std::vector<zv::txn::Hold> holds;
        int read = zv::change::read_result(zv::txn::read_holds(paths.holds.c_str(), holds));
        if (read != ZV_HOLD_OK)
            return read;
        return zv::change::hand_out_holds(holds, *out) ? ZV_HOLD_OK : ZV_HOLD_NO_MEMORY;
    } catch (...) {
        zv_free_hold_list(out);
        return ZV_HOLD_NO_MEMORY;
    }
}

extern "C" ZV_API void zv_free_hold_list(zv_hold_list *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->count; ++i)
        zv::change::free_hold(list->items[i]);
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
}

extern "C" ZV_API int zv_release_holds(int scope, uint32_t uid, const char *const *names,
                                       size_t count, zv_hold_list *released)
{
    if (released)
        *released = zv_hold_list{};
    bool bad_names = count > 0 && !names;
    for (size_t i = 0; !bad_names && i < count; ++i)
        bad_names = !names[i];
    if (bad_names)
        return ZV_HOLD_MISUSE;
    try {
        return zv::change::release(scope, uid, names, count, released);
    } catch (...) {
        zv_free_hold_list(released);
        return ZV_HOLD_NO_MEMORY;
    }
}
