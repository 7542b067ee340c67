/*
 * Answers what an istore will hold once the planned changes are done, without changing anything,
 * and words the refusals.
 */
#include "plan.h"

namespace zvtools {

std::string refusal_start(const PlannedChange &change)
{
    switch (change.op) {
    case Operation::Merge: return "Cannot merge " + change.label;
    case Operation::Update: return "Cannot update to " + change.label;
    case Operation::Remove: break;
    }
    // Operations other than Merge and Update end here.
    return "Cannot remove " + change.label;
}

bool goes(const PlanInput &in, const MergedPackage &pkg)
{
    // A merge takes nothing away, so it is skipped. The version plays no part in the match.
    for (const PlannedChange &change : in.changes)
        if (change.op != Operation::Merge && change.repo == pkg.repo && change.name == pkg.name)
            return true;
    return false;
}

std::vector<Provider> providers_after(const PlanInput &in, const std::string &name)
{
    std::vector<Provider> out;
    // An updated package counts once: its old version is dropped here and the incoming one is
    // added below.
    for (const MergedPackage &pkg : in.merged)
        if (pkg.name == name && !goes(in, pkg))
            out.push_back(Provider{pkg.label(), pkg.version, in.where});
    for (const PlannedChange &change : in.changes)
        if (change.incoming && change.name == name)
            out.push_back(Provider{change.package(), zv::SemVer::of(change.incoming->version),
                                   "this command line"});
    // Not filtered through goes(), as the changes touch only `istore`.
    for (const MergedPackage &pkg : in.system)
        if (pkg.name == name)
            out.push_back(Provider{pkg.label(), pkg.version, "the system istore"});
    return out;
}

bool meets(const std::vector<Provider> &providers, const zv::SemVer &version)
{
    // With 1.2.0 wanted, 1.3.0 will do; no providers means false.
    for (const Provider &p : providers)
        if (zv::compare_versions(p.version, version) >= 0)
            return true;
    return false;
}

std::string listing(const std::vector<std::string> &texts, size_t limit)
{
    std::string out;
    // Five texts with a limit of 2 give "a, b and 3 more".
    for (size_t i = 0; i < texts.size() && i < limit; ++i)
        out += (i ? ", " : "") + texts[i];
    if (texts.size() > limit)
        out += " and " + std::to_string(texts.size() - limit) + " more";
    return out;
}

} // namespace zvtools
