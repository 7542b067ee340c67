/*
 * Marks each package reachable from those not flagged as dependencies, then returns the unmarked
 * rest. The results point into the caller's vector, so they hold only while it is neither changed
 * nor destroyed.
 */
#include "change/orphans.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zv::change {

std::vector<const MergedPackage *> find_orphans(const std::vector<MergedPackage> &merged)
{
    std::unordered_multimap<std::string, const MergedPackage *> by_name;
    for (const MergedPackage &pkg : merged)
        by_name.emplace(pkg.name, &pkg);
    // Kept from the packages asked for outwards, without recursion: each
    // package enters `pending` once, when it is first kept.
    std::unordered_set<const MergedPackage *> kept;
    std::vector<const MergedPackage *> pending;
    for (const MergedPackage &pkg : merged)
        if (!pkg.dependency && kept.insert(&pkg).second)
            pending.push_back(&pkg);
    while (!pending.empty()) {
        const MergedPackage *pkg = pending.back();
        pending.pop_back();
        // A name that no merged package has gives an empty range and is passed over.
        for (const Relation &dep : pkg->deps) {
            auto [first, last] = by_name.equal_range(dep.name);
            for (auto it = first; it != last; ++it)
                if (kept.insert(it->second).second)
                    pending.push_back(it->second);
        }
    }
    // Two dependencies that need only each other are never reached, so both end up here.
    std::vector<const MergedPackage *> orphans;
    for (const MergedPackage &pkg : merged)
        if (!kept.contains(&pkg))
            orphans.push_back(&pkg);
    return orphans;
}

} // namespace zv::change
