#include "resolver_input.h"

#include "zarvane_change.h"

namespace zvrepo {
namespace {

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
    return true;
}

} // namespace zvrepo
