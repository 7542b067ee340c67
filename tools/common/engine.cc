/*
 * Drives one change handle from opening to commit and turns what it reports into printed lines and
 * an exit status. run_operations opens the handle, attaches on_event as its sink, adds the
 * operands in order and plans; it then either prints the plan of a dry run or asks the gate and
 * commits. One ProblemList is passed to the adding, planning and committing calls, and is printed
 * and emptied in between. forget_changes stands apart: it opens no handle and takes the istore
 * lock itself.
 */
#include "engine.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/line_safe.h"
#include "base/unique_fd.h"
#include "domain/results.h"
#include "istore.h"
#include "istore_lock.h"
#include "messages.h"
#include "operand_file.h"
#include "progress_line.h"
#include "tool_output.h"
#include "zarvane.h"
#include "zarvane_change.h"

namespace zvtools {
namespace {

constexpr int kFailure = 1;

// Shared by the whole process; while it is null, commits go ahead without being asked about.
CommitGate g_commit_gate = nullptr;

// Owners of the handle and of a problem list.
struct ChangeCloser {
    // unique_ptr calls this only for a pointer that is not null, so a failed open never reaches
    // zv_change_close.
    void operator()(zv_change *change) const { zv_change_close(change); }
};
using Change = std::unique_ptr<zv_change, ChangeCloser>;

struct ProblemList {
    zv_problem_list list{};
    ProblemList() = default;
    ~ProblemList() { zv_free_problem_list(&list); }
    // A copy would hold the same items, and both destructors would free them.
    ProblemList(const ProblemList &) = delete;
    ProblemList &operator=(const ProblemList &) = delete;
};

// Prints what a call found, in order: refusals and errors as errors,
// warnings as warnings; the list is empty again afterwards. True when
// one was about the istore itself, which the change never reached.
bool print_problems(ProblemList &problems)
{
    bool istore = false;
    for (size_t i = 0; i < problems.list.count; ++i) {
        const zv_problem &p = problems.list.items[i];
        if (p.severity == ZV_WARNING)
            print_warning("%s", zv_problem_line(&p));
        else
            print_error("%s", zv_problem_line(&p));
        istore = istore || p.kind == ZV_PROBLEM_ISTORE;
    }
    // Freed only after the loop, because p refers into the list. Emptying it here lets the caller
    // hand the same list to the next call without printing old problems again.
    zv_free_problem_list(&problems.list);
    return istore;
}

// What the handle says while it works: its steps with -V, otherwise the
// progress line of each installation.
struct Shown {
    bool verbose;
    std::unique_ptr<ProgressLine> line;
};

void on_event(const zv_event *event, void *user)
{
    auto *shown = static_cast<Shown *>(user);
    switch (event->kind) {
    case ZV_EVENT_STEP: print_info("%s", event->text); break;
    case ZV_EVENT_PROGRESS:
        // The line is made at the first progress event and dropped at ZV_EVENT_DONE, so the next
        // installation gets a new one with its own text.
        if (!shown->line)
            shown->line = std::make_unique<ProgressLine>(event->text, !shown->verbose);
        show_library_progress(*shown->line, *event->progress);
        break;
    case ZV_EVENT_DONE: shown->line.reset(); break;
    }
}

// "repo/name version", names shown as every text printer shows them.
std::string step_label(const zv_step &step, bool old)
{
    // A removal asks for the old version, since it has no new one to name; a merge asks for the
    // new one.
    return zv::line_safe((std::string(step.repo) + "/" + step.name + " " +
                          (old ? step.old_version : step.version))
                             .c_str());
}

// The plan's steps, as a dry run would make them or a commit made them.
void print_steps(const zv_change *change, bool done, const std::string &where)
{
    const char *in = where.c_str();
    for (size_t i = 0; i < zv_change_step_count(change); ++i) {
        // The step starts uninitialized, so it must not be read unless the call below has filled
        // it.
        zv_step step;
        if (!zv_change_step_at(change, i, &step))
            continue;
        switch (step.kind) {
        case ZV_STEP_MERGE:
            if (done)
                print_success("Merged %s into %s", step_label(step, false).c_str(), in);
            else
                print_info("Would merge %s into %s", step_label(step, false).c_str(), in);
            break;
        case ZV_STEP_UPDATE:
        case ZV_STEP_DOWNGRADE: {
            const bool down = step.kind == ZV_STEP_DOWNGRADE;
            // step_label shows a single version, while these lines name two, so the names are
            // cleaned for printing here.
            const std::string repo = zv::line_safe(step.repo), name = zv::line_safe(step.name);
            if (done)
                print_success("%s %s/%s from %s to %s in %s", down ? "Downgraded" : "Updated",
                              repo.c_str(), name.c_str(), step.old_version, step.version, in);
            else
                print_info("Would %s %s/%s from %s to %s in %s", down ? "downgrade" : "update",
                           repo.c_str(), name.c_str(), step.old_version, step.version, in);
            break;
        }
        case ZV_STEP_REMOVE:
            if (done)
                print_success("Removed %s from %s", step_label(step, true).c_str(), in);
            else
                print_info("Would remove %s from %s", step_label(step, true).c_str(), in);
            break;
        }
    }
}

// Adds one operand to the change; false after its refusal is printed.
bool add_operand(zv_change *change, const EngineSettings &s, const Operand &operand,
                 ProblemList &problems)
{
    int added;
    // The order of these tests matters: a rollback's operand is null and a removal's is a package
    // name, so neither may reach the last branch, which opens the operand as a path.
    if (operand.op == Operation::Rollback) {
        added = zv_change_add_rollback(change, &problems.list);
    } else if (operand.op == Operation::Remove) {
        added = zv_change_add_removal(change, operand.operand, &problems.list);
    } else if (operand.fd >= 0) {
        added = zv_change_add_package(change, operand.op == Operation::Update, operand.fd,
                                      operand.operand, &problems.list);
    } else {
        // The descriptor is open only for the call that adds the package; it closes at the end of
        // this block, before the change is planned.
        zv::UniqueFd fd;
        int error = 0;
        OpenResult opened = open_operand_as(operand.operand, s.open_as, fd, error);
        if (opened != OpenResult::Ok) {
            print_open_failure(operand.operand, opened, error);
            return false;
        }
        added = zv_change_add_package(change, operand.op == Operation::Update, fd.get(),
                                      operand.operand, &problems.list);
    }
    // Printed on success too, since an accepted operand may still have left warnings. Whether a
    // problem concerned the istore makes no difference here, as the caller stops at any failure.
    print_problems(problems);
    return added == ZV_CHANGE_OK;
}

} // namespace

void set_commit_gate(CommitGate gate) { g_commit_gate = gate; }

int forget_changes(int scope, uint32_t uid)
{
    const std::string where = istore_label(scope, uid);
    // Declared outside the if so that it outlives the taking and still covers zv_forget_changes.
    IstoreLock lock;
    if (int locked = lock.take(scope, uid); locked != zv::kTxnOk) {
        print_error("Cannot forget the last change of %s: %s", where.c_str(),
                    start_result_text(locked));
        return kFailure;
    }
    if (zv_forget_changes(scope, uid) != 0) {
        print_error("Cannot forget the last change of %s: what was kept of it could not be "
                    "removed",
                    where.c_str());
        return kFailure;
    }
    print_success("Forgot the last change of %s: it can no longer be rolled back", where.c_str());
    return 0;
}

int run_operation(const EngineSettings &settings, Operation op, char **operands, int count)
{
    std::vector<Operand> list;
    // A rollback takes nothing from the command line, so one entry with a null operand stands for
    // it; with an empty list run_operations would add nothing to the change.
    if (op == Operation::Rollback)
        list.push_back(Operand{op, nullptr});
    for (int i = 0; i < count; ++i)
        list.push_back(Operand{op, operands[i]});
    return run_operations(settings, list);
}

int run_operations(const EngineSettings &s, const std::vector<Operand> &operands)
{
    const std::string where = istore_label(s.scope, s.uid);
    const unsigned flags = (s.dry_run ? ZV_CHANGE_DRY_RUN : 0u) | (s.nodeps ? ZV_CHANGE_NODEPS : 0u) |
                           (s.downgrade ? ZV_CHANGE_DOWNGRADE : 0u) |
                           (s.verbose ? ZV_CHANGE_VERBOSE : 0u);
    Change change(zv_change_open(s.scope, s.uid, flags));
    if (!change) {
        print_error("Cannot change %s: memory ran out", where.c_str());
        return kFailure;
    }
    Shown shown{s.verbose, nullptr};
    // The handle is given the address of shown, so shown must stay in place through planning and
    // commit.
    zv_change_set_sink(change.get(), on_event, &shown);
    ProblemList problems;

    // Every operand is read and checked before the istore is locked, so
    // that a bad archive fails fast.
    for (const Operand &operand : operands)
        if (!add_operand(change.get(), s, operand, problems))
            return kFailure;

    // The problems are printed whatever planning returns, because a plan that succeeds can carry
    // warnings. An istore problem ends the run only together with a failed plan.
    int planned = zv_change_plan(change.get(), &problems.list);
    // A change that reached the istore says that nothing changed in it.
    if (print_problems(problems) && planned != ZV_CHANGE_OK)
        return kFailure;
    if (planned != ZV_CHANGE_OK) {
        print_error(s.dry_run ? "Nothing would be changed in %s" : "Nothing was changed in %s",
                    where.c_str());
        return kFailure;
    }
    // A dry run ends here, before the gate and the commit. A refused plan has already returned 1
    // above, so 0 means that the change would have been accepted.
    if (s.dry_run) {
        print_steps(change.get(), false, where);
        return 0;
    }

    // Returning here destroys the unique_ptr, which closes the handle before anything is
    // committed.
    if (g_commit_gate && !g_commit_gate())
        return kFailure;
    int committed = zv_change_commit(change.get(), &problems.list);
    // An incomplete commit still changed the istore, so its steps are printed as done and "Nothing
    // was changed" must not appear; only the exit status of 1 sets it apart from a full success.
    if (committed == ZV_CHANGE_OK || committed == ZV_CHANGE_INCOMPLETE) {
        // The line zv_commit_transaction prints when its relink fails: the
        // change layer prints nothing and leaves it to its caller.
        if (committed == ZV_CHANGE_INCOMPLETE)
            lg_printf(LG_ERROR, "Post-commit relink incomplete for uid %u", s.uid);
        print_steps(change.get(), true, where);
        print_problems(problems);
        return committed == ZV_CHANGE_OK ? 0 : kFailure;
    }
    // On a failure the problems come first and the closing line last, the reverse of a commit that
    // went through, where they follow the steps.
    print_problems(problems);
    print_error("Nothing was changed in %s", where.c_str());
    return kFailure;
}

} // namespace zvtools
