// The dependents rule: a package that another merged package depends on
// stays, unless the dependent goes with it in the same change or the
// dependency stays met (by another package of that name, from the change
// or, for a user, from the system istore). It covers removals and updates
// to a version too old for a dependent. With ZV_CHANGE_NODEPS the change
// goes on, saying what it leaves unmet.
#include <map>

#include "change/dependents.h"
#include "change/problem_texts.h"

namespace zv::change {

bool left_unmet(const std::vector<Provider> &before, const std::vector<Provider> &after,
                const Relation &dep)
{
    return !meets(after, dep.version) && (meets(before, dep.version) || after.empty());
}

void check_dependents(const PlanInput &in, Problems &problems)
{
    // Per change, the dependents it would leave unmet, in the order of
    // the changes.
    std::map<const PlannedChange *, std::vector<std::string>> refused;
    for (const MergedPackage &pkg : in.merged) {
        if (goes(in, pkg))
            continue;
        for (const Relation &dep : pkg.deps) {
            const PlannedChange *change = change_of(in, dep.name);
            if (!change || dep.name == pkg.name)
                continue;
            std::vector<Provider> before;
            for (const MergedPackage &other : in.merged)
                if (other.name == dep.name)
                    before.push_back(Provider{other.label(), other.version, in.where});
            for (const MergedPackage &other : in.system)
                if (other.name == dep.name)
                    before.push_back(Provider{other.label(), other.version, "the system istore"});
            if (!left_unmet(before, providers_after(in, dep.name), dep))
                continue;
            if (in.nodeps)
                problems.add(texts::dependent_left(*change, pkg.label(), in.where, dep));
            else
                refused[change].push_back(texts::dependent_entry(pkg.label(), dep));
        }
    }
    for (const auto &[change, who] : refused)
        problems.add(texts::dependents(*change, who, in.where));
}

} // namespace zv::change
