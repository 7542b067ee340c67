/*
 * Finds merged packages that lose a dependency because a change removes a package or replaces it
 * with another version. Both checks walk the dependencies of merged packages, use change_of to
 * find the change that touches the name, build the providers before and after the command line,
 * and let left_unmet decide. check_dependents does this for the istore being changed and can
 * refuse. warn_user_dependents does it for the users' istores after a system change is planned,
 * and only warns.
 */
#include "tool_output.h"
#include "dependents.h"

#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <optional>

#include "cli.h"
#include "installed_record.h"
#include "istore.h"
#include "base/dir_walk.h"
#include "base/unique_fd.h"

namespace zvtools {
namespace {

// The change that removes or replaces a package named `name`, or null.
const PlannedChange *change_of(const PlanInput &in, const std::string &name)
{
    // Merges are passed over because they only add a provider and so cannot take one away.
    for (const PlannedChange &change : in.changes)
        if (change.op != Operation::Merge && change.name == name)
            return &change;
    return nullptr;
}

// The system istore's packages of a name after the command line (for a
// user's dependency), or before it.
std::vector<Provider> system_providers(const PlanInput &in, const std::string &name, bool after)
{
    std::vector<Provider> out;
    // Packages are matched by name alone. For an update from 1.0.0 to 2.0.0 the list holds 1.0.0
    // before; afterwards the old package is left out here and 2.0.0 is added from the change
    // below.
    for (const MergedPackage &pkg : in.merged)
        if (pkg.name == name && !(after && goes(in, pkg)))
            out.push_back(Provider{pkg.label(), pkg.version, in.where});
    if (after)
        for (const PlannedChange &change : in.changes)
            if (change.incoming && change.name == name)
                out.push_back(Provider{change.package(), zv::SemVer::of(change.incoming->version),
                                       "this command line"});
    return out;
}

// Whether the change leaves `dep` unmet: it is not met afterwards, and it
// was met before or nothing of its name is left. A dependency that was
// unmet already (merged with --nodeps) does not block an update.
bool left_unmet(const std::vector<Provider> &before, const std::vector<Provider> &after,
                const Relation &dep)
{
    // Take a need of 2.0.0. Going from 2.1.0 to 1.9.0 gives true, as it was met before. Going from
    // 1.5.0 to 1.6.0 gives false, as it was unmet already and a package of the name remains. Going
    // from 1.5.0 to nothing gives true.
    return !meets(after, dep.version) && (meets(before, dep.version) || after.empty());
}

std::string need_text(const Relation &dep)
{
    return dep.name + " " + dep.version.text();
}

} // namespace

bool check_dependents(const PlanInput &in)
{
    // Per change, the dependents it would leave unmet.
    std::map<const PlannedChange *, std::vector<std::string>> refused;
    for (const MergedPackage &pkg : in.merged) {
        // A dependent that is removed needs nothing any more, and one that is updated is judged by
        // its incoming package's dependencies in check_dependencies.
        if (goes(in, pkg))
            continue;
        for (const Relation &dep : pkg.deps) {
            const PlannedChange *change = change_of(in, dep.name);
            // A name that no removal or update touches cannot become unmet through this command
            // line.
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
            std::string who = line_safe(pkg.label().c_str()) + " (which needs " + need_text(dep) + ")";
            if (in.nodeps)
                print_warning("%s %s leaves %s in %s without %s; --nodeps goes on without it",
                          change->op == Operation::Remove ? "Removing" : "Updating to",
                          change->label.c_str(), line_safe(pkg.label().c_str()).c_str(),
                          in.where.c_str(), need_text(dep).c_str());
            else
                refused[change].push_back(who);
        }
    }
    for (const auto &[change, dependents] : refused) {
        const char *advice = change->op == Operation::Remove
                                 ? "remove them on the same command line too, or use --nodeps to "
                                   "leave them without it"
                                 : "update them first, or use --nodeps to go on";
        print_error("%s: %s in %s depend%s on it; %s", refusal_start(*change).c_str(),
                  listing(dependents, dependents.size()).c_str(), in.where.c_str(),
                  dependents.size() == 1 ? "s" : "", advice);
    }
    // With --nodeps nothing is put into the map, so the result is true although warnings were
    // printed.
    return refused.empty();
}

void warn_user_dependents(const PlanInput &in)
{
    bool changes_any = false;
    for (const PlannedChange &change : in.changes)
        changes_any = changes_any || change.op != Operation::Merge;
    // A command line of merges alone takes nothing away from the users, so their istores are not
    // read for it.
    if (in.scope != ZV_SCOPE_SYS || !changes_any)
        return;
    // The users' store directories: /zarvane/usr/store/UID. The level
    // above them is root's, so only what lies below is the users'.
    zv::UniqueFd stores_fd(::open(zv_usr_store.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                         O_NONBLOCK | zv::kOpenBaseFlags));
    zv::UniqueDir stores = zv::UniqueDir::adopt(stores_fd);
    if (!stores)
        return;
    std::vector<uint32_t> uids;
    zv::for_each_entry(stores.get(), zv::Hidden::Skip, [&](const dirent &entry) {
        std::optional<uint32_t> uid = parse_uid(entry.d_name);
        if (uid && *uid >= kFirstUserUid)
            uids.push_back(*uid);
        return true;
    });
    // Directory entries come in no fixed order; sorting gives the warnings by ascending uid.
    std::sort(uids.begin(), uids.end());
    for (uint32_t uid : uids) {
        zv_context user;
        zv_init_live_context(&user, ZV_SCOPE_USR, uid);
        const std::string where = istore_label(ZV_SCOPE_USR, uid);
        std::vector<MergedPackage> packages = read_merged_packages(user, where);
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
                // A system change leaves the user's own packages alone, so a dependency they meet
                // stays met.
                if (meets(own, dep.version))
                    continue;
                std::vector<Provider> before = system_providers(in, dep.name, false);
                std::vector<Provider> after = system_providers(in, dep.name, true);
                // The user's own packages go into the after list only. They are known not to meet
                // the version, but they keep the list from being empty: with a need of 2.0.0, an
                // own 1.0.0 and a system 1.5.0 being removed, the dependency was unmet before and
                // something of the name remains, so there is no warning.
                after.insert(after.end(), own.begin(), own.end());
                if (!left_unmet(before, after, dep))
                    continue;
                print_warning("%s of uid %u depends on %s, which %s %s leaves unmet",
                          line_safe(pkg.label().c_str()).c_str(), uid,
                          line_safe(need_text(dep).c_str()).c_str(),
                          change->op == Operation::Remove ? "removing" : "updating to",
                          change->label.c_str());
            }
        }
    }
}

} // namespace zvtools
