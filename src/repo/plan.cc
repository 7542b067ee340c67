// Resolving a request into a plan, and fetching a step's package.
#include <cstdlib>
#include <unistd.h>

#include "api_support.h"
#include "client.h"
#include "package_entry.h"
#include "domain/result_texts.h"
#include "resolver.h"
#include "resolver_input.h"

using zvrepo::copy_text;
using zvrepo::guarded;

namespace {

void free_step(zv_repo_step &s)
{
    // Texts not yet set are null, which free accepts; this covers a merge step without an old
    // version and a step filled only in part.
    for (char *text : {s.repo, s.name, s.version, s.old_version, s.origin})
        std::free(text);
    s = zv_repo_step{};
}

// The plan record of `steps`; on an allocation failure nothing is kept
// and bad_alloc goes on.
zv_repo_plan plan_of(const std::vector<zvrepo::PlanStep> &steps,
                     const std::vector<zvrepo::OriginIndex> &origins)
{
    zv_repo_plan plan{};
    if (steps.empty())
        return plan;
    // Zeroed memory matters here: a step whose copying breaks off has null in the fields not
    // reached, so it can be freed like a full one.
    plan.steps = static_cast<zv_repo_step *>(std::calloc(steps.size(), sizeof(zv_repo_step)));
    if (!plan.steps)
        throw std::bad_alloc();
    try {
        for (const zvrepo::PlanStep &s : steps) {
            // The count goes up before the step is filled, so the cleanup below includes it. If
            // copying the name of the second step throws, the count is 2 and the repository text
            // already copied is freed too.
            zv_repo_step &out = plan.steps[plan.count++];
            const zvrepo::IndexEntry &e = *s.entry;
            out.kind = s.update ? ZV_REPO_STEP_UPDATE : ZV_REPO_STEP_MERGE;
            out.repo = copy_text(e.repo);
            out.name = copy_text(e.name);
            out.version = copy_text(e.version.text());
            out.old_version = s.update ? copy_text(s.old_version) : nullptr;
            // `s.origin` is an index into `origins`, so this must be the same list the steps were
            // resolved against. The plan gets its own copy of the URL.
            out.origin = copy_text(origins[s.origin].origin);
            out.size = e.size;
        }
    } catch (...) {
        zv_repo_free_plan(&plan);
        throw;
    }
    return plan;
}

} // namespace

int zv_repo_resolve(zv_repo_client *client, int scope, uint32_t uid, const char *const *names,
                    size_t count, unsigned flags, zv_repo_plan *plan)
{
    if (!client)
        return ZV_REPO_MISUSE;
    // Cleared before the arguments are judged, so after a failure the plan is empty and can still
    // be passed to zv_repo_free_plan.
    if (plan)
        *plan = zv_repo_plan{};
    return guarded(&client->error, [&]() -> int {
        // Null `names` is accepted with a count of 0, as for a plain upgrade; a null among the
        // counted names is not.
        bool bad_names = count > 0 && !names;
        for (size_t i = 0; !bad_names && i < count; ++i)
            bad_names = !names[i];
        // Flag bits other than ZV_REPO_UPGRADE are refused rather than ignored.
        if (!client->opened || !plan || bad_names || (flags & ~ZV_REPO_UPGRADE) ||
            (scope != ZV_SCOPE_USR && scope != ZV_SCOPE_SYS))
            return client->fail(ZV_REPO_MISUSE,
                                "zv_repo_resolve: the client is not open, or a bad argument");
        std::vector<zvrepo::InstalledPackage> installed;
        std::vector<std::string> warnings;
        std::string error;
        // In the system scope the given uid is ignored and 0 is used, here and in the label below.
        if (!zvrepo::resolver_input(scope, scope == ZV_SCOPE_SYS ? 0 : uid, installed, warnings,
                                    error))
            return client->fail(ZV_REPO_ISTORE, error);
        for (const std::string &w : warnings)
            client->tell(ZV_REPO_EVENT_WARNING, w);
        zvrepo::ResolveRequest request;
        request.names.assign(names, names + count);
        request.upgrade_all = flags & ZV_REPO_UPGRADE;
        request.where = zv::istore_label(scope, scope == ZV_SCOPE_SYS ? 0 : uid);
        std::vector<zvrepo::PlanStep> steps;
        std::vector<const zvrepo::InstalledPackage *> held;
        if (!zvrepo::resolve(client->origins, installed, request, steps, error, &held)) {
            // A request that only the holds stand in the way of says so.
            if (error.empty()) {
                error = "cannot resolve the request: ";
                for (size_t i = 0; i < held.size(); ++i)
                    error += (i == 0 ? "" : "; ") + zvrepo::held_line(*held[i], scope);
            }
            return client->fail(ZV_REPO_UNRESOLVABLE, error);
        }
        // The request was resolved although some packages are held; each of them is reported as a
        // warning and the plan is still returned.
        for (const zvrepo::InstalledPackage *p : held)
            client->tell(ZV_REPO_EVENT_WARNING, zvrepo::held_line(*p, scope));
        *plan = plan_of(steps, client->origins);
        return ZV_REPO_OK;
    });
}

// Frees the texts of the counted steps, then the array, and resets the plan, so a second call
// finds a count of 0 and a null array.
void zv_repo_free_plan(zv_repo_plan *plan)
{
    if (!plan)
        return;
    for (size_t i = 0; i < plan->count; ++i)
        free_step(plan->steps[i]);
    std::free(plan->steps);
    *plan = zv_repo_plan{};
}

bool zv_repo_request_names(const char *const *names, size_t count, const char *repo,
                           const char *name)
{
    // Without a repository or name there is nothing to compare, and the answer is no.
    if (!repo || !name || (count > 0 && !names))
        return false;
    try {
        // Null names are skipped here, unlike in zv_repo_resolve, which refuses the whole request
        // for one.
        for (size_t i = 0; i < count; ++i)
            if (names[i] && zvrepo::request_names(names[i], repo, name))
                return true;
    } catch (...) {
        // Memory ran out: counted as asked for, which removes nothing later.
        return true;
    }
    return false;
}
