// System scope: the packages of every user istore that a change of the
// system istore leaves without a dependency, each a warning naming the
// uid and the package (never a refusal: any user could otherwise block
// every system change). The user istores are read as untrusted input,
// each within its read budget; what cannot be read is a warning too.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <optional>

#include "base/dir_walk.h"
#include "domain/layout.h"
#include "domain/result_texts.h"
#include "base/uid_text.h"
#include "base/unique_fd.h"
#include "change/dependents.h"
#include "change/problem_texts.h"

namespace zv::change {
namespace {

// The system istore's packages of a name after the change (for a user's
// dependency), or before it.
std::vector<Provider> system_providers(const PlanInput &in, const std::string &name, bool after)
{
    std::vector<Provider> out;
    for (const MergedPackage &pkg : in.merged)
        if (pkg.name == name && !(after && goes(in, pkg)))
            out.push_back(Provider{pkg.label(), pkg.version, in.where});
    if (after)
        for (const PlannedChange &change : in.changes)
            if (change.incoming && change.name == name)
                out.push_back(Provider{change.package(), SemVer::of(change.incoming->version),
                                       "this command line"});
    return out;
}

// The uids with a store directory below /zarvane/usr/store, in order. The
// level above them is root's, so only what lies below is the users'.
std::vector<uint32_t> user_uids()
{
    std::vector<uint32_t> uids;
    UniqueFd stores_fd(::open(layout::kUsrStore, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK |
                                                     kOpenBaseFlags));
    UniqueDir stores = UniqueDir::adopt(stores_fd);
    if (!stores)
        return uids;
    for_each_entry(stores.get(), Hidden::Skip, [&](const dirent &entry) {
        std::optional<uint32_t> uid = parse_uid(entry.d_name);
        if (uid && *uid >= layout::kFirstUserUid)
            uids.push_back(*uid);
        return true;
    });
    std::sort(uids.begin(), uids.end());
    return uids;
}

} // namespace

void warn_user_dependents(const PlanInput &in, Problems &problems)
{
    bool changes_any = false;
    for (const PlannedChange &change : in.changes)
        changes_any = changes_any || change.op != Operation::Merge;
    if (in.scope != ZV_SCOPE_SYS || !changes_any)
        return;
    for (uint32_t uid : user_uids()) {
        zv_context user;
        zv_init_live_context(&user, ZV_SCOPE_USR, uid);
        const std::string where = istore_label(ZV_SCOPE_USR, uid);
        // Each user istore is read within a budget of its own: what one
        // user planted can neither stall the change nor crowd out what
        // another user's istore says.
        ReadBudget budget = ReadBudget::user_istore();
        std::vector<MergedPackage> packages = read_merged_packages(user, where, budget, problems);
        if (budget.spent()) {
            problems.add(texts::over_budget(where, user.store, budget.what_ran_out(), false));
            continue;
        }
        for (const MergedPackage &pkg : packages) {
            for (const Relation &dep : pkg.deps) {
                const PlannedChange *change = change_of(in, dep.name);
                if (!change || dep.name == pkg.name)
                    continue;
                // The user's own package of that name meets it as before.
                std::vector<Provider> own;
                for (const MergedPackage &other : packages)
                    if (other.name == dep.name)
                        own.push_back(Provider{other.label(), other.version, where});
                if (meets(own, dep.version))
                    continue;
                std::vector<Provider> before = system_providers(in, dep.name, false);
                std::vector<Provider> after = system_providers(in, dep.name, true);
                after.insert(after.end(), own.begin(), own.end());
                if (!left_unmet(before, after, dep))
                    continue;
                problems.add(texts::user_dependent(*change, pkg.label(), uid, dep));
            }
        }
    }
}

} // namespace zv::change
