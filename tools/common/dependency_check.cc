/*
 * Judges the packages that a command line merges or updates against the istore as it would be
 * afterwards. check_dependencies takes each change that brings a package in, passes its declared
 * dependencies one by one to check_dependency, then runs check_conflicts. A refusal does not end
 * the walk, so one run prints what is wrong with the whole command line. --nodeps softens unmet
 * dependencies only; a conflict is refused regardless.
 */
#include "tool_output.h"
#include "dependency_check.h"

#include "installed_record.h"

namespace zvtools {
namespace {

// Where a dependency was looked for, for the message of a missing one.
std::string places(const PlanInput &in)
{
    if (in.scope == ZV_SCOPE_USR)
        return "merged neither in " + in.where + " nor in the system istore";
    return "not merged in " + in.where;
}

bool check_dependency(const PlanInput &in, const PlannedChange &change, const Relation &dep)
{
    // A dependency on the package's own name counts as met, whatever version it asks for.
    if (dep.name == change.name)
        return true;
    std::vector<Provider> providers = providers_after(in, dep.name);
    if (meets(providers, dep.version))
        return true;
    std::string what;
    // For a need of 2.0.0 with only 1.4.0 there, the text lists 1.4.0 and where it is; with no
    // package of that name it says where one was looked for.
    if (providers.empty()) {
        what = "depends on " + dep.name + " " + dep.version.text() + ", which is " + places(in);
    } else {
        std::vector<std::string> found;
        for (const Provider &p : providers)
            found.push_back(p.label + " " + p.version.text() + " (" + p.where + ")");
        what = "depends on " + dep.name + " " + dep.version.text() + " or later, and only " +
               listing(found, found.size()) + (found.size() > 1 ? " are" : " is") + " there";
    }
    if (in.nodeps) {
        print_warning("%s %s; --nodeps leaves it unmet", change.label.c_str(), what.c_str());
        return true;
    }
    print_error(
              "%s: it %s; merge or update %s first or on the same command line, or use --nodeps "
              "to go on without it",
              refusal_start(change).c_str(), what.c_str(), dep.name.c_str());
    return false;
}

bool check_conflicts(const PlanInput &in, const PlannedChange &change)
{
    bool ok = true;
    const std::string start = refusal_start(change);
    for (const Relation &conf : relations_of(change.incoming->confs)) {
        if (conf.name == change.name)
            continue;
        for (const MergedPackage &pkg : in.merged) {
            // A merged package that the same command line removes or replaces no longer stands in
            // the way.
            if (pkg.name != conf.name || goes(in, pkg))
                continue;
            print_error("%s: it conflicts with %s, which is merged in %s; remove %s first",
                      start.c_str(), conf.name.c_str(), in.where.c_str(), pkg.label().c_str());
            ok = false;
        }
        for (const PlannedChange &other : in.changes) {
            // The address comparison skips the change itself, and a removal has no incoming
            // package to conflict with. If only the other package declares the conflict, it is
            // reported when that change has its own turn.
            if (&other == &change || !other.incoming || other.name != conf.name)
                continue;
            print_error(
                      "%s: it conflicts with %s, which the same command line merges; merge one "
                      "of them only",
                      start.c_str(), other.label.c_str());
            ok = false;
        }
    }
    // The merged packages' own conflicts, as their records give them.
    for (const MergedPackage &pkg : in.merged) {
        if (goes(in, pkg) || pkg.name == change.name)
            continue;
        for (const Relation &conf : pkg.confs) {
            if (conf.name != change.name)
                continue;
            std::string label = line_safe(pkg.label().c_str());
            print_error("%s: %s, merged in %s, conflicts with it; remove %s first",
                      start.c_str(), label.c_str(), in.where.c_str(), label.c_str());
            ok = false;
            // One refusal per merged package is enough, even if its record lists the name twice;
            // the break leaves only the inner loop.
            break;
        }
    }
    return ok;
}

} // namespace

bool check_dependencies(const PlanInput &in)
{
    bool ok = true;
    for (const PlannedChange &change : in.changes) {
        if (!change.incoming)
            continue;
        // The call stands before && ok, here and below, so that it still runs and prints after an
        // earlier refusal.
        for (const Relation &dep : relations_of(change.incoming->deps))
            ok = check_dependency(in, change, dep) && ok;
        ok = check_conflicts(in, change) && ok;
    }
    return ok;
}

} // namespace zvtools
