#include "change/installed_cache.h"

#include <algorithm>

#include "change/handle.h"
#include "transaction/text_fields.h"

namespace zv::change {
namespace {

void append_fields(std::string &out, std::initializer_list<std::string_view> fields)
{
    bool first = true;
    for (std::string_view field : fields) {
        if (!first)
            out += ' ';
        first = false;
        txn::append_escaped(out, field);
    }
    out += '\n';
}

bool version_of(std::string_view field, SemVer &out)
{
    std::string text;
    if (!txn::unescape(field, text))
        return false;
    out = SemVer::parse(text.c_str());
    return out.text() == text;
}

} // namespace

std::string format_installed(const std::vector<MergedPackage> &merged)
{
    std::string out;
    for (const MergedPackage &pkg : merged) {
        const char *state = pkg.has_record ? "r" : pkg.record_unreadable ? "u" : "m";
        if (pkg.dependency)
            append_fields(out, {"pkg", state, pkg.repo, pkg.name, pkg.version.text(), "d"});
        else
            append_fields(out, {"pkg", state, pkg.repo, pkg.name, pkg.version.text()});
        for (const Relation &dep : pkg.deps)
            append_fields(out, {"dep", dep.name, dep.version.text()});
        for (const Relation &conf : pkg.confs)
            append_fields(out, {"conf", conf.name, conf.version.text()});
    }
    return out;
}

bool parse_installed(std::string_view text, std::vector<MergedPackage> &out)
{
    out.clear();
    bool ok = txn::for_each_line(text, [&](std::string_view line) {
        std::vector<std::string_view> f = txn::split_fields(line);
        if ((f.size() == 5 || (f.size() == 6 && f[5] == "d")) && f[0] == "pkg" &&
            (f[1] == "r" || f[1] == "m" || f[1] == "u")) {
            MergedPackage pkg;
            pkg.dependency = f.size() == 6;
            pkg.has_record = f[1] == "r";
            pkg.record_unreadable = f[1] == "u";
            if (!txn::unescape(f[2], pkg.repo) || !txn::unescape(f[3], pkg.name) ||
                !version_of(f[4], pkg.version))
                return false;
            out.push_back(std::move(pkg));
            return true;
        }
        if (f.size() == 3 && (f[0] == "dep" || f[0] == "conf") && !out.empty()) {
            Relation rel;
            if (!txn::unescape(f[1], rel.name) || !version_of(f[2], rel.version))
                return false;
            (f[0] == "dep" ? out.back().deps : out.back().confs).push_back(std::move(rel));
            return true;
        }
        return false;
    });
    if (!ok)
        out.clear();
    return ok;
}

std::vector<MergedPackage> installed_after(const zv_change &change)
{
    std::vector<MergedPackage> after = change.merged;
    auto drop = [&](const std::string &repo, const std::string &name) {
        std::erase_if(after, [&](const MergedPackage &pkg) {
            return pkg.repo == repo && pkg.name == name;
        });
    };
    for (const PlannedChange &planned : change.changes) {
        drop(planned.repo, planned.name);
        if (planned.op == Operation::Remove || !planned.incoming)
            continue;
        const zv_pkg &pkg = *planned.incoming;
        MergedPackage merged;
        merged.repo = pkg.repo;
        merged.name = pkg.name;
        merged.version = SemVer::of(pkg.version);
        merged.deps = relations_of(pkg.deps);
        merged.confs = relations_of(pkg.confs);
        merged.has_record = true;
        merged.dependency = planned.dependency;
        after.push_back(std::move(merged));
    }
    for (MergedPackage &pkg : after)
        for (const ReasonChange &r : change.reason_changes)
            if (pkg.repo == r.repo && pkg.name == r.name)
                pkg.dependency = r.dependency;
    sort_merged(after);
    return after;
}

} // namespace zv::change
