// The file-conflict rule: a links-tree path belongs to one package of an
// istore. Merging or updating a package that would publish a path that
// another merged package (or another package of the same change)
// publishes, or that one of them holds as a directory where the other
// publishes a link, is refused. There is no override: every commit links
// the whole store again, so a path taken by force would not stay taken.
// An update may take the paths of the version it replaces, and a package
// removed or replaced by the same change gives up its paths.
#include <utility>

#include "change/plan.h"
#include "change/problem_texts.h"

namespace zv::change {
namespace {

struct Other {
    std::string package;   // "repo/name"
    bool merged;           // merged in the istore, or on the same command line
    const PathShape *shape;
};

// The refusals for one package and one other, from their clashes: one
// for the paths both publish, one for a link where the other has a
// directory.
void report(const PlanInput &in, const PlannedChange &change, const Other &other,
            Problems &problems)
{
    std::vector<PathClash> clashes = path_clashes(*change.shape, *other.shape);
    std::vector<std::string> shared;
    std::vector<const PathClash *> kinds;
    for (const PathClash &clash : clashes) {
        if (clash.mine != 'd' && clash.theirs != 'd')
            shared.push_back(clash.path);
        else
            kinds.push_back(&clash);
    }
    if (!shared.empty())
        problems.add(texts::shared_paths(change, other.package, other.merged, in.where, shared));
    if (!kinds.empty()) {
        std::vector<std::string> more;
        for (size_t i = 1; i < kinds.size(); ++i)
            more.push_back(kinds[i]->path);
        problems.add(
            texts::link_over_directory(change, other.package, other.merged, *kinds.front(), more));
    }
}

} // namespace

void check_file_conflicts(const PlanInput &in, Problems &problems)
{
    bool any_shape = false;
    for (const PlannedChange &change : in.changes)
        any_shape = any_shape || change.shape;
    if (!any_shape)
        return;

    // The packages that stay and clash with a change, with what they
    // publish now. The others have nothing to report, and the shapes of a
    // whole istore together would take memory in proportion to it.
    std::vector<std::pair<std::string, PathShape>> staying;
    for_each_version_shape(in.istore, in.budget, [&](const char *repo, const char *name,
                                                     const PathShape &shape) {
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

    for (size_t i = 0; i < in.changes.size(); ++i) {
        const PlannedChange &change = in.changes[i];
        if (!change.shape)
            continue;
        for (const auto &[package, shape] : staying)
            report(in, change, Other{package, true, &shape}, problems);
        for (size_t j = 0; j < i; ++j)
            if (in.changes[j].shape)
                report(in, change, Other{in.changes[j].package(), false, in.changes[j].shape},
                       problems);
    }
}

} // namespace zv::change
