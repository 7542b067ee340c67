// The dependency rules of a package that is merged or updated: each
// dependency "NAME X.Y.Z" must be met, once the change is done, by a
// package of that name whose version is X.Y.Z or higher (in the istore,
// in the same change or, for a user, in the system istore); and its
// declared conflicts hold in both directions: its own against the
// packages merged in the istore and in the change, and theirs against it.
#include "change/plan.h"
#include "change/problem_texts.h"

namespace zv::change {
namespace {

void check_dependency(const PlanInput &in, const PlannedChange &change, const Relation &dep,
                      Problems &problems)
{
    if (dep.name == change.name)
        return;
    std::vector<Provider> providers = providers_after(in, dep.name);
    if (meets(providers, dep.version))
        return;
    std::vector<std::string> found;
    for (const Provider &p : providers)
        found.push_back(p.label + " " + p.version.text() + " (" + p.where + ")");
    problems.add(texts::missing_dependency(change, dep, found, in.scope, in.where, in.nodeps));
}

void check_conflicts(const PlanInput &in, const PlannedChange &change, Problems &problems)
{
    for (const Relation &conf : relations_of(change.incoming->confs)) {
        if (conf.name == change.name)
            continue;
        for (const MergedPackage &pkg : in.merged)
            if (pkg.name == conf.name && !goes(in, pkg))
                problems.add(texts::conflicts_with_merged(change, conf.name, in.where, pkg.label()));
        for (const PlannedChange &other : in.changes)
            if (&other != &change && other.incoming && other.name == conf.name)
                problems.add(texts::conflicts_on_line(change, other.label));
    }
    // The merged packages' own conflicts, as their records give them.
    for (const MergedPackage &pkg : in.merged) {
        if (goes(in, pkg) || pkg.name == change.name)
            continue;
        for (const Relation &conf : pkg.confs) {
            if (conf.name != change.name)
                continue;
            problems.add(texts::conflicted_by_merged(change, pkg.label(), in.where));
            break;
        }
    }
}

} // namespace

void check_dependencies(const PlanInput &in, Problems &problems)
{
    for (const PlannedChange &change : in.changes) {
        if (!change.incoming)
            continue;
        for (const Relation &dep : relations_of(change.incoming->deps))
            check_dependency(in, change, dep, problems);
        check_conflicts(in, change, problems);
    }
}

} // namespace zv::change
