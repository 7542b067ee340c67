#include "tool_output.h"
#include "file_conflicts.h"

#include <utility>

namespace zvtools {
namespace {

constexpr size_t kPathsShown = 10;

const char *kind_text(char kind)
{
    return kind == 'd' ? "a directory" : kind == 'l' ? "a symbolic link" : "a file";
}

struct Other {
    std::string package;   // "repo/name"
    bool merged;           // merged in the istore, or on the same command line
    const PathShape *shape;
};

// The refusals for one package and one other, from their clashes.
bool report(const PlanInput &in, const PlannedChange &change, const Other &other)
{
    std::vector<PathClash> clashes = path_clashes(*change.shape, *other.shape);
    if (clashes.empty())
        return true;
    std::vector<std::string> shared;
    std::vector<const PathClash *> kinds;
    for (const PathClash &clash : clashes) {
        if (clash.mine != 'd' && clash.theirs != 'd')
            shared.push_back(clash.path);
        else
            kinds.push_back(&clash);
    }
    const std::string start = refusal_start(change);
    const std::string own = change.package();
    const std::string advice = other.merged ? "remove " + other.package + " first"
                                            : "merge one of them only";
    const std::string whose = other.merged ? other.package + ", merged in " + in.where + ","
                                           : other.package + " on the same command line";
    if (!shared.empty())
        print_error(
                  "%s: %s publishes the same paths: %s; %s (the links tree publishes a path for "
                  "one package only, and every commit rebuilds it)",
                  start.c_str(), whose.c_str(), listing(shared, kPathsShown).c_str(),
                  advice.c_str());
    if (!kinds.empty()) {
        const PathClash &first = *kinds.front();
        // Named with the link first, as the links tree sees it.
        bool mine_links = first.mine != 'd';
        std::string more;
        if (kinds.size() > 1) {
            std::vector<std::string> rest;
            for (size_t i = 1; i < kinds.size(); ++i)
                rest.push_back(kinds[i]->path);
            more = " (and so are " + listing(rest, kPathsShown - 1) + ")";
        }
        print_error(
                  "%s: %s is %s in %s and a directory in %s%s; the links tree cannot hold both; "
                  "%s",
                  start.c_str(), first.path.c_str(),
                  kind_text(mine_links ? first.mine : first.theirs),
                  (mine_links ? own : other.package).c_str(),
                  (mine_links ? other.package : own).c_str(), more.c_str(), advice.c_str());
    }
    return false;
}

} // namespace

bool check_file_conflicts(const PlanInput &in)
{
    bool any_shape = false;
    for (const PlannedChange &change : in.changes)
        any_shape = any_shape || change.shape;
    if (!any_shape)
        return true;

    // The packages that stay and clash with a change, with what they
    // publish now. The others have nothing to report, and the shapes of a
    // whole istore together would take memory in proportion to it.
    std::vector<std::pair<std::string, PathShape>> staying;
    for_each_version_shape(in.istore, [&](const char *repo, const char *name, const PathShape &shape) {
        std::string package = std::string(repo) + "/" + name;
        bool clashes = false;
        for (const PlannedChange &change : in.changes) {
            if (change.package() == package)
                return; // replaced or removed (a merge of a merged package is refused)
            clashes = clashes || (change.shape && !path_clashes(*change.shape, shape).empty());
        }
        if (clashes)
            staying.emplace_back(std::move(package), shape);
    });

    bool ok = true;
    for (size_t i = 0; i < in.changes.size(); ++i) {
        const PlannedChange &change = in.changes[i];
        if (!change.shape)
            continue;
        for (const auto &[package, shape] : staying)
            ok = report(in, change, Other{package, true, &shape}) && ok;
        for (size_t j = 0; j < i; ++j)
            if (in.changes[j].shape)
                ok = report(in, change, Other{in.changes[j].package(), false, in.changes[j].shape}) &&
                     ok;
    }
    return ok;
}

} // namespace zvtools
