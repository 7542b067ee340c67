#include "tool_output.h"
#include "merged_packages.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>

#include "installed_record.h"
#include "store_walk.h"
#include "base/dir_walk.h"
#include "base/unique_fd.h"

namespace zvtools {
namespace {

// The version named by the first version directory of the package open
// at `pkg_fd` (the one removal and the index take), "NAME-X.Y.Z".
zv::SemVer version_of_first_dir(zv::UniqueFd &pkg_fd, const char *name)
{
    zv::UniqueDir versions = zv::UniqueDir::adopt(pkg_fd);
    zv::SemVer found;
    if (!versions)
        return found;
    size_t len = std::strlen(name);
    zv::for_each_entry(versions.get(), zv::Hidden::Skip, [&](const dirent &entry) {
        const char *text = entry.d_name;
        if (std::strncmp(text, name, len) == 0 && text[len] == '-')
            text += len + 1;
        found = zv::SemVer::parse(text);
        found.prerelease.reset();
        return false;
    });
    return found;
}

} // namespace

std::vector<Relation> relations_of(const zv_dep *list)
{
    std::vector<Relation> out;
    for (const zv_dep *d = list; d && d->name; ++d)
        out.push_back(Relation{d->name, zv::SemVer::of(d->version)});
    return out;
}

std::vector<MergedPackage> read_merged_packages(const zv_context &ctx, const std::string &where)
{
    std::vector<MergedPackage> out;
    for_each_store_package(ctx.store, [&](const char *repo, const char *name, zv::UniqueFd &pkg_fd) {
        MergedPackage merged{repo, name, {}, {}, {}, false};
        InstalledRecord rec;
        int read = zv_read_record(&ctx, repo, name, rec.get());
        if (read == 1)
            return; // a package directory without a version holds nothing
        // A record lies in a tree its user may write: one that names
        // another package is not taken for this one.
        if (read == 0 && rec->pkg.repo && rec->pkg.name && merged.repo == rec->pkg.repo &&
            merged.name == rec->pkg.name) {
            merged.version = zv::SemVer::of(rec->pkg.version);
            merged.deps = relations_of(rec->pkg.deps);
            merged.confs = relations_of(rec->pkg.confs);
            merged.has_record = true;
        } else {
            merged.version = version_of_first_dir(pkg_fd, name);
            std::string label = line_safe(merged.label().c_str());
            if (read == 2)
                print_warning(
                          "%s in %s has no record (it was merged before records were kept): it "
                          "counts as having no dependencies and no conflicts; remove it and "
                          "merge it again to make one",
                          label.c_str(), where.c_str());
            else
                print_warning(
                          "The record of %s in %s cannot be read: it counts as having no "
                          "dependencies and no conflicts",
                          label.c_str(), where.c_str());
        }
        out.push_back(std::move(merged));
    });
    return out;
}

} // namespace zvtools
