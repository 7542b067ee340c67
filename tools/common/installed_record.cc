// Resolving package operands and reading installed-version records.
#include "installed_record.h"
#include "tool_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "domain/semver_order.h"
#include "domain/results.h"
#include "domain/version_dir.h"

namespace zvtools {

namespace {

// Both arguments go to print_error for each message, so a format needs two %s; one with a single
// value ends in a spare %s that takes an empty string.
void complain(const char *fmt, const char *a, const char *b)
{
    print_error(fmt, a, b);
}

} // namespace

// A slash in the operand decides the route. REPO/NAME is checked for its form alone, without a
// look in the store, so it is read_installed_record that finds such a package not merged.
std::optional<PackageName> resolve_package(const zv_context &ctx, const char * /*tool*/,
                                           const char *operand, const std::string &where)
{
    if (const char *slash = std::strchr(operand, '/')) {
        PackageName pkg{std::string(operand, static_cast<std::size_t>(slash - operand)),
                        slash + 1};
        // The split is at the first slash, so "a/b/c" gives the name "b/c" and is refused, as are
        // "/zlib" (no repository) and "core/" (no name).
        if (pkg.repo.empty() || pkg.name.empty() || pkg.name.find('/') != std::string::npos) {
            complain("'%s' is not a package name (NAME or REPO/NAME)%s", operand, "");
            return std::nullopt;
        }
        return pkg;
    }
    zv_repo_list repos = zv_find_pkg_repos(&ctx, operand);
    std::optional<PackageName> found;
    if (repos.count == 0) {
        complain("%s is not merged in %s", operand, where.c_str());
    } else if (repos.count > 1) {
        std::string names;
        for (size_t i = 0; i < repos.count; ++i)
            names += std::string(i ? ", " : "") + repos.repos[i] + "/" + operand;
        complain("%s is merged from several repositories (%s); name one as REPO/NAME",
                 operand, names.c_str());
    } else {
        found = PackageName{repos.repos[0], operand};
    }
    // The three outcomes meet here so that the list is freed once; `found` has its own copies of
    // the strings.
    zv_free_repo_list(&repos);
    return found;
}

// True comes only from a readable record that names this package. After false, `out` may still
// hold another package's record, so callers must not use it.
bool read_installed_record(const zv_context &ctx, const char * /*tool*/, const PackageName &pkg,
                           const std::string &where, InstalledRecord &out)
{
    const std::string label = pkg.label();
    switch (zv_read_record(&ctx, pkg.repo.c_str(), pkg.name.c_str(), out.get())) {
    // The null tests come before the comparisons because comparing a std::string with a null
    // pointer is undefined.
    case zv::kRecordOk:
        // The record lies in a tree its user may write: one that names
        // another package is not taken for this one.
        if (out->pkg.repo && out->pkg.name && pkg.repo == out->pkg.repo &&
            pkg.name == out->pkg.name)
            return true;
        complain("%s: its record names another package%s", label.c_str(), "");
        break;
    case zv::kRecordNotInstalled:
        complain("%s is not merged in %s", label.c_str(), where.c_str());
        break;
    case zv::kRecordMissing:
        complain(
                 "%s has no record of its files (%s); remove it and merge it again to make one",
                 label.c_str(), "it was merged before records were kept");
        break;
    default:
        complain("%s: its record cannot be read (%s)", label.c_str(),
                 "not a regular file of the record format");
        break;
    }
    return false;
}

std::string full_version_text(const zv_semver &v)
{
    return zv::SemVer::of(v).text();
}

// The record's repo and name are joined as C strings and must not be null; a record that
// read_installed_record accepted has both.
std::string version_dir_of(const zv_context &ctx, const zv_record &rec)
{
    const zv_pkg &p = rec.pkg;
    zv::Path name;
    return std::string(ctx.store) + "/" + p.repo + "/" + p.name + "/" +
           zv::format_version_dir(name, p.name, p.version).c_str();
}

} // namespace zvtools
