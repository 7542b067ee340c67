#include "resolver_input.h"

#include <optional>

#include "domain/result_texts.h"
#include "domain/semver_order.h"
#include "zarvane_change.h"

namespace zvrepo {
namespace {

struct HoldList {
    zv_hold_list list{};
    ~HoldList() { zv_free_hold_list(&list); }
};

// Marks the target's packages held at the version merged; a hold of
// another version holds nothing (the package was changed beneath the
// change layer). False when the holds cannot be read (the warning said
// why) or memory ran out (`error` set).
bool mark_held(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
               std::vector<std::string> &warnings, std::string &error)
{
    HoldList holds;
    const std::string where = zv::istore_label(scope, uid);
    switch (zv_read_holds(scope, uid, &holds.list)) {
    case ZV_HOLD_OK: break;
    case ZV_HOLD_DENIED:
        warnings.push_back("cannot read the holds of " + where +
                           " without root: this plan may update what a rollback took back");
        return false;
    case ZV_HOLD_NO_MEMORY: error = "cannot read the holds: out of memory"; return false;
    default:
        warnings.push_back("the holds of " + where +
                           " are damaged: this plan may update what a rollback took back");
        return false;
    }
    for (size_t i = 0; i < holds.list.count; ++i) {
        const zv_hold &hold = holds.list.items[i];
        std::optional<Version> version = parse_version(hold.version);
        for (InstalledPackage &p : installed)
            if (p.in_target && p.repo == hold.repo && p.name == hold.name && version &&
                zv::compare_versions(p.version, *version) == 0)
                p.held = true;
    }
    return true;
}

struct InstalledList {
    zv_installed_list list{};
    zv_problem_list problems{};
    ~InstalledList()
    {
        zv_free_installed_list(&list);
        zv_free_problem_list(&problems);
    }
};

std::vector<Relation> relations(const zv_dep *deps)
{
    std::vector<Relation> out;
    for (const zv_dep *d = deps; d && d->name; ++d)
        out.push_back(Relation{d->name, zv::SemVer::of(d->version)});
    return out;
}

} // namespace

bool resolver_input(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                    std::vector<std::string> &warnings, std::string &error)
{
    installed.clear();
    warnings.clear();
    InstalledList read;
    int result = zv_read_installed(scope, uid, &read.list, &read.problems);
    if (result != 0) {
        // Past the read budget of a user istore the reader names it in a
        // problem; a change of it is refused, as the change rules refuse it.
        for (size_t i = 0; i < read.problems.count; ++i)
            if (read.problems.items[i].kind == ZV_PROBLEM_OVER_BUDGET)
                error = zv_problem_line(&read.problems.items[i]);
        if (error.empty())
            error = result == 4 ? "cannot read what is merged: out of memory"
                                : "cannot read what is merged: bad istore";
        return false;
    }
    for (size_t i = 0; i < read.problems.count; ++i)
        warnings.emplace_back(zv_problem_line(&read.problems.items[i]));
    for (size_t i = 0; i < read.list.count; ++i) {
        const zv_installed &p = read.list.items[i];
        InstalledPackage pkg{p.repo, p.name, zv::SemVer::of(p.version), !p.in_system, relations(p.deps), {}};
        // A package that names itself conflicts with nothing.
        for (const Relation &c : relations(p.confs))
            if (c.name != pkg.name)
                pkg.conflicts.push_back(c.name);
        installed.push_back(std::move(pkg));
    }
    return mark_held(scope, uid, installed, warnings, error) || error.empty();
}

std::string held_line(const InstalledPackage &package, int scope)
{
    const std::string zvget = scope == ZV_SCOPE_SYS ? "zvget --system " : "zvget ";
    return package.repo + "/" + package.name + " is held at " + package.version.text() +
           " since a rollback; name it (" + zvget + package.name + ") or release it (" + zvget +
           "--release " + package.name + ") to update it";
}

} // namespace zvrepo
