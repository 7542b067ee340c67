#include "change/installed_cache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <sys/mman.h>
#include <unistd.h>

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

void append_package(std::string &out, const MergedPackage &pkg)
{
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

// One number of a version as SemVer::text writes it: digits without a
// leading zero, within int32.
bool version_number(std::string_view &s, int32_t &out)
{
    std::size_t n = 0;
    int64_t value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 10)
        value = value * 10 + (s[n++] - '0');
    if (n == 0 || (n > 1 && s[0] == '0') || value > INT32_MAX ||
        (n < s.size() && s[n] >= '0' && s[n] <= '9'))
        return false;
    out = static_cast<int32_t>(value);
    s.remove_prefix(n);
    return true;
}

// The version of a field, which must be the text SemVer::text gives for
// it (what SemVer::parse reads back unchanged): the three numbers, then
// "-" and a prerelease of any bytes but NUL, within the 63 bytes a
// version text is read up to.
bool version_of(std::string_view field, SemVer &out)
{
    std::string text;
    if (!txn::unescape(field, text) || text.size() > 63)
        return false;
    std::string_view s(text);
    if (!version_number(s, out.major) || s.empty() || s[0] != '.')
        return false;
    s.remove_prefix(1);
    if (!version_number(s, out.minor) || s.empty() || s[0] != '.')
        return false;
    s.remove_prefix(1);
    if (!version_number(s, out.patch))
        return false;
    out.prerelease.reset();
    if (s.empty())
        return true;
    if (s[0] != '-' || s.find('\0') != std::string_view::npos)
        return false;
    out.prerelease.emplace(s.substr(1));
    return true;
}

// Up to `N` space-separated fields of a line; the count, or N + 1 when
// the line has more.
template <std::size_t N>
std::size_t split_line(std::string_view line, std::array<std::string_view, N> &fields)
{
    std::size_t count = 0;
    for (;;) {
        std::size_t space = line.find(' ');
        if (count == N)
            return N + 1;
        fields[count++] = line.substr(0, space);
        if (space == std::string_view::npos)
            return count;
        line.remove_prefix(space + 1);
    }
}

bool by_repo_and_name(const MergedPackage &a, const MergedPackage &b)
{
    return a.repo != b.repo ? a.repo < b.repo : a.name < b.name;
}

// What the change puts in the store for a merge or an update.
MergedPackage incoming_package(const PlannedChange &planned)
{
    const zv_pkg &pkg = *planned.incoming;
    MergedPackage merged;
    merged.repo = pkg.repo;
    merged.name = pkg.name;
    merged.version = SemVer::of(pkg.version);
    merged.deps = relations_of(pkg.deps);
    merged.confs = relations_of(pkg.confs);
    merged.has_record = true;
    merged.dependency = planned.dependency;
    return merged;
}

using Key = std::pair<std::string_view, std::string_view>; // repository, name

// What the change does to the packages it holds: the ones it removes or
// replaces, and the reasons it gives (the last one given to a package).
struct ChangeKeys {
    std::set<Key> gone;
    std::map<Key, bool> reasons;

    explicit ChangeKeys(const zv_change &change)
    {
        for (const PlannedChange &planned : change.changes)
            gone.emplace(planned.repo, planned.name);
        for (const ReasonChange &r : change.reason_changes)
            reasons[Key(r.repo, r.name)] = r.dependency;
    }
    bool goes(const MergedPackage &pkg) const { return gone.contains(Key(pkg.repo, pkg.name)); }
    // The reason the change gives a package, or null when it keeps its own.
    const bool *reason(const MergedPackage &pkg) const
    {
        auto it = reasons.find(Key(pkg.repo, pkg.name));
        return it == reasons.end() ? nullptr : &it->second;
    }
};

std::vector<MergedPackage> incoming_packages(const zv_change &change, const ChangeKeys &keys)
{
    std::vector<MergedPackage> in;
    for (const PlannedChange &planned : change.changes)
        if (planned.op != Operation::Remove && planned.incoming)
            in.push_back(incoming_package(planned));
    for (MergedPackage &pkg : in)
        if (const bool *dependency = keys.reason(pkg))
            pkg.dependency = *dependency;
    std::stable_sort(in.begin(), in.end(), by_repo_and_name);
    return in;
}

// How many packages `text` holds, at most: each begins a line with "pkg"
// (a count too high only reserves room that is not used).
std::size_t package_count(std::string_view text)
{
    std::size_t count = !text.empty() && text[0] == 'p';
    for (std::size_t i = 1; i < text.size(); ++i)
        count += text[i - 1] == '\n' && text[i] == 'p';
    return count;
}

// Room for `count` packages, had at once: a set of many packages would
// otherwise be moved a dozen times as it grows, and its pages faulted in
// one by one, which at ten thousand packages costs milliseconds. One call
// asks the kernel for them all; where it cannot, they come on first use.
void reserve_packages(std::vector<MergedPackage> &out, std::size_t count)
{
    out.reserve(count);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + count * sizeof(MergedPackage)) / page * page;
    if (end > first)
        (void)::madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
}

} // namespace

std::string format_installed(const std::vector<MergedPackage> &merged)
{
    std::string out;
    for (const MergedPackage &pkg : merged)
        append_package(out, pkg);
    return out;
}

bool parse_installed(std::string_view text, std::vector<MergedPackage> &out,
                     std::vector<TextSpan> *blocks)
{
    out.clear();
    if (blocks)
        blocks->clear();
    const std::size_t packages = package_count(text);
    reserve_packages(out, packages);
    if (blocks)
        blocks->reserve(packages);
    std::array<std::string_view, 6> f;
    std::size_t at = 0;
    bool ok = txn::for_each_line(text, [&](std::string_view line) {
        const std::size_t begin = at;
        at += line.size() + 1;
        std::size_t n = split_line(line, f);
        if ((n == 5 || (n == 6 && f[5] == "d")) && f[0] == "pkg" &&
            (f[1] == "r" || f[1] == "m" || f[1] == "u")) {
            MergedPackage &pkg = out.emplace_back();
            pkg.dependency = n == 6;
            pkg.has_record = f[1] == "r";
            pkg.record_unreadable = f[1] == "u";
            if (blocks)
                blocks->push_back(TextSpan{begin, at});
            return txn::unescape(f[2], pkg.repo) && txn::unescape(f[3], pkg.name) &&
                   version_of(f[4], pkg.version);
        }
        if (n == 3 && (f[0] == "dep" || f[0] == "conf") && !out.empty()) {
            Relation &rel = (f[0] == "dep" ? out.back().deps : out.back().confs).emplace_back();
            if (blocks)
                blocks->back().end = at;
            return txn::unescape(f[1], rel.name) && version_of(f[2], rel.version);
        }
        return false;
    });
    if (!ok) {
        out.clear();
        if (blocks)
            blocks->clear();
    }
    return ok;
}

std::vector<MergedPackage> installed_after(const zv_change &change)
{
    const ChangeKeys keys(change);
    std::vector<MergedPackage> after;
    for (const MergedPackage &pkg : change.merged)
        if (!keys.goes(pkg))
            after.push_back(pkg);
    for (MergedPackage &pkg : after)
        if (const bool *dependency = keys.reason(pkg))
            pkg.dependency = *dependency;
    std::vector<MergedPackage> in = incoming_packages(change, keys);
    std::move(in.begin(), in.end(), std::back_inserter(after));
    std::stable_sort(after.begin(), after.end(), by_repo_and_name);
    return after;
}

std::string installed_text_after(const zv_change &change)
{
    const std::vector<MergedPackage> &merged = change.merged;
    if (!change.merged_kept || change.kept_blocks.size() != merged.size() ||
        !std::is_sorted(merged.begin(), merged.end(), by_repo_and_name))
        return format_installed(installed_after(change));
    // The kept set is in the one order, so the incoming packages go in
    // where a stable sort of the whole would put them: after the kept
    // packages that do not sort after them.
    const ChangeKeys keys(change);
    std::vector<MergedPackage> in = incoming_packages(change, keys);
    auto next_in = in.begin();
    std::string out;
    out.reserve(change.kept_text.size() + 256 * in.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const MergedPackage &pkg = merged[i];
        for (; next_in != in.end() && by_repo_and_name(*next_in, pkg); ++next_in)
            append_package(out, *next_in);
        if (keys.goes(pkg))
            continue;
        if (const bool *dependency = keys.reason(pkg); dependency && *dependency != pkg.dependency) {
            MergedPackage changed = pkg;
            changed.dependency = *dependency;
            append_package(out, changed);
            continue;
        }
        const TextSpan &span = change.kept_blocks[i];
        out.append(change.kept_text, span.begin, span.end - span.begin);
    }
    for (; next_in != in.end(); ++next_in)
        append_package(out, *next_in);
    return out;
}

} // namespace zv::change
