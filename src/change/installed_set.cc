// The one reader of the installed set: the rules of a change, and every
// program through zv_read_installed, see the packages of an istore here.
#include "change/installed_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>

#include "base/dir_walk.h"
#include "domain/layout.h"
#include "base/path_buffer.h"
#include "domain/result_texts.h"
#include "domain/results.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "change/problem_texts.h"
#include "change/store_walk.h"
#include "istoreutils/record_format.h"
#include "istoreutils/record_reader.h"

namespace zv::change {
namespace {

// Owner of a record filled by zv_read_record.
struct OwnedRecord {
    zv_record rec{};
    OwnedRecord() = default;
    OwnedRecord(const OwnedRecord &) = delete;
    OwnedRecord &operator=(const OwnedRecord &) = delete;
    ~OwnedRecord() { zv_free_record(&rec); }
};

// The version a version directory is named by, "NAME-X.Y.Z".
SemVer version_of_dir(const char *entry, const char *name)
{
    size_t len = std::strlen(name);
    if (std::strncmp(entry, name, len) == 0 && entry[len] == '-')
        entry += len + 1;
    SemVer found = SemVer::parse(entry);
    found.prerelease.reset();
    return found;
}

} // namespace

void sort_merged(std::vector<MergedPackage> &merged)
{
    std::stable_sort(merged.begin(), merged.end(), [](const MergedPackage &a, const MergedPackage &b) {
        return a.repo != b.repo ? a.repo < b.repo : a.name < b.name;
    });
}

Problem record_warning(const MergedPackage &pkg, const std::string &where)
{
    return pkg.record_unreadable ? texts::unreadable_record(pkg.label(), where)
                                 : texts::no_record(pkg.label(), where);
}

std::vector<Relation> relations_of(const zv_dep *list)
{
    std::vector<Relation> out;
    for (const zv_dep *d = list; d && d->name; ++d)
        out.push_back(Relation{d->name, SemVer::of(d->version)});
    return out;
}

std::vector<MergedPackage> read_merged_packages(const zv_context &ctx, const std::string &where,
                                                ReadBudget &budget, Problems &problems)
{
    std::vector<MergedPackage> out;
    for_each_store_package(ctx.store, budget, [&](const char *repo, const char *name, int repo_fd,
                                                  UniqueFd &pkg_fd) {
        MergedPackage merged{repo, name, {}, {}, {}, false};
        OwnedRecord owned;
        const zv_record &rec = owned.rec;
        PathBuffer<256> version;
        int read =
            record::read_installed_at(repo_fd, std::move(pkg_fd), budget, &owned.rec, version);
        if (read == record::kOverBudget)
            return; // the walk stops here: the istore counts as unreadable
        if (read == kRecordNotInstalled)
            return; // a package directory without a version holds nothing
        merged.dependency = record::has_dependency_mark(repo_fd, version.c_str());
        // A record lies in a tree its user may write: one that names
        // another package is not taken for this one.
        if (read == kRecordOk && rec.pkg.repo && rec.pkg.name && merged.repo == rec.pkg.repo &&
            merged.name == rec.pkg.name) {
            merged.version = SemVer::of(rec.pkg.version);
            merged.deps = relations_of(rec.pkg.deps);
            merged.confs = relations_of(rec.pkg.confs);
            merged.has_record = true;
        } else {
            // The version of the same listing that named the record.
            merged.version = version_of_dir(version.c_str(), name);
            merged.record_unreadable = read != kRecordMissing;
        }
        out.push_back(std::move(merged));
    });
    if (budget.spent())
        return {};
    sort_merged(out);
    for (const MergedPackage &pkg : out)
        if (!pkg.has_record)
            problems.add(record_warning(pkg, where));
    return out;
}

std::string merged_version_text(const zv_context &ctx, const char *repo, const char *name)
{
    Path dir_path;
    dir_path.format("%s/%s/%s", ctx.store, repo, name);
    DirStream dir(UniqueFd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir)
        return {};
    const char *entry = installed_version_entry(dir);
    if (!entry)
        return {};
    // An odd entry is shown as it is.
    const char *text = version_in_dir_name(entry, name);
    return text ? text : entry;
}

namespace {

// The C records: every text a heap copy, each list ended by a NULL name.
// False when memory ran out (what was made stays, for the caller to free).
bool copy_version(const SemVer &from, zv_semver &to)
{
    to = zv_semver{from.major, from.minor, from.patch, nullptr};
    return !from.prerelease || (to.prerelease = ::strdup(from.prerelease->c_str())) != nullptr;
}

bool copy_relations(const std::vector<Relation> &from, zv_dep *&to)
{
    to = static_cast<zv_dep *>(std::calloc(from.size() + 1, sizeof(zv_dep)));
    if (!to)
        return false;
    for (size_t i = 0; i < from.size(); ++i) {
        // The name goes in last: the list ends at the first entry
        // without one, so a partly made list is still a list.
        zv_semver version{};
        if (!copy_version(from[i].version, version))
            return false;
        char *name = ::strdup(from[i].name.c_str());
        if (!name) {
            zv_free_semver(&version);
            return false;
        }
        to[i].version = version;
        to[i].name = name;
    }
    return true;
}

void free_relations(zv_dep *list)
{
    for (zv_dep *d = list; d && d->name; ++d) {
        std::free(d->name);
        zv_free_semver(&d->version);
    }
    std::free(list);
}

void free_installed(zv_installed &pkg)
{
    std::free(pkg.repo);
    std::free(pkg.name);
    zv_free_semver(&pkg.version);
    free_relations(pkg.deps);
    free_relations(pkg.confs);
    pkg = zv_installed{};
}

bool copy_installed(const MergedPackage &from, bool in_system, zv_installed &to)
{
    to = zv_installed{};
    to.in_system = in_system;
    return (to.repo = ::strdup(from.repo.c_str())) && (to.name = ::strdup(from.name.c_str())) &&
           copy_version(from.version, to.version) && copy_relations(from.deps, to.deps) &&
           copy_relations(from.confs, to.confs);
}

constexpr int kReadOk = 0;
constexpr int kReadMisuse = 1;
constexpr int kReadNoMemory = 4;
constexpr int kReadOverBudget = 5;

int read_installed(int scope, uint32_t uid, zv_installed_list *out, Problems &problems)
{
    zv_context ctx;
    if (!out || zv_init_live_context(&ctx, scope, uid) != 0 ||
        (scope == ZV_SCOPE_USR && uid < layout::kFirstUserUid))
        return kReadMisuse;
    *out = zv_installed_list{};
    int result = kReadOk;
    const std::string where = istore_label(scope, uid);
    ReadBudget budget = scope == ZV_SCOPE_USR ? ReadBudget::user_istore() : ReadBudget::unlimited();
    std::vector<MergedPackage> own = read_merged_packages(ctx, where, budget, problems);
    if (budget.spent()) {
        problems.add(texts::over_budget(where, ctx.store, budget.what_ran_out(), false));
        result = kReadOverBudget;
    }
    std::vector<MergedPackage> system;
    if (scope == ZV_SCOPE_USR) {
        zv_context sys;
        zv_init_live_context(&sys, ZV_SCOPE_SYS, 0);
        ReadBudget roots = ReadBudget::unlimited();
        system = read_merged_packages(sys, istore_label(ZV_SCOPE_SYS, 0), roots, problems);
    }
    const size_t total = own.size() + system.size();
    if (total == 0)
        return result;
    out->items = static_cast<zv_installed *>(std::calloc(total, sizeof(zv_installed)));
    if (!out->items)
        return kReadNoMemory;
    for (size_t i = 0; i < total; ++i) {
        const bool in_system = i >= own.size();
        // Counted before the copy: a copy cut short is released with the list.
        out->count = i + 1;
        if (!copy_installed(in_system ? system[i - own.size()] : own[i], in_system, out->items[i]))
            return kReadNoMemory;
    }
    return result;
}

} // namespace

} // namespace zv::change

extern "C" ZV_API int zv_read_installed(int scope, uint32_t uid, zv_installed_list *out,
                                        zv_problem_list *problems)
{
    try {
        zv::change::Problems found;
        int result = zv::change::read_installed(scope, uid, out, found);
        if ((result == zv::change::kReadOk || result == zv::change::kReadOverBudget) &&
            !zv::change::hand_out(found, problems))
            result = zv::change::kReadNoMemory;
        if (result == zv::change::kReadNoMemory)
            zv_free_installed_list(out);
        return result;
    } catch (...) {
        zv_free_installed_list(out);
        return zv::change::kReadNoMemory;
    }
}

extern "C" ZV_API void zv_free_installed_list(zv_installed_list *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->count; ++i)
        zv::change::free_installed(list->items[i]);
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
}
