/*
 * Works out which packages are there once a planned change is done, and whether one is new enough.
 * providers_after leaves out what goes reports as leaving, and its list has the form meets takes.
 */
#include "change/plan.h"

namespace zv::change {

bool goes(const PlanInput &in, const MergedPackage &pkg)
{
    for (const PlannedChange &change : in.changes)
        if (change.op != Operation::Merge && change.repo == pkg.repo && change.name == pkg.name)
            return true;
    return false;
}

const PlannedChange *change_of(const PlanInput &in, const std::string &name)
{
    // The repository is not compared, unlike in goes: of several matches, the first in plan order
    // is returned.
    for (const PlannedChange &change : in.changes)
        if (change.op != Operation::Merge && change.name == name)
            return &change;
    return nullptr;
}

std::vector<Provider> providers_after(const PlanInput &in, const std::string &name)
{
    std::vector<Provider> out;
    // For an update from 1.0.0 to 2.0.0, goes drops the old version here and the next loop adds
    // the new one.
    for (const MergedPackage &pkg : in.merged)
        if (pkg.name == name && !goes(in, pkg))
            out.push_back(Provider{pkg.label(), pkg.version, in.where});
    for (const PlannedChange &change : in.changes)
        if (change.incoming && change.name == name)
            out.push_back(Provider{change.package(), SemVer::of(change.incoming->version),
                                   "this command line"});
    for (const MergedPackage &pkg : in.system)
        if (pkg.name == name)
            out.push_back(Provider{pkg.label(), pkg.version, "the system istore"});
    return out;
}

bool meets(const std::vector<Provider> &providers, const SemVer &version)
{
    // An empty list meets nothing.
    for (const Provider &p : providers)
        if (compare_versions(p.version, version) >= 0)
            return true;
    return false;
}

} // namespace zv::change
