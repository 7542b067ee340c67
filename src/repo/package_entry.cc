/*
 * Fills an index entry from a package archive's own manifest and rejects an archive that cannot be
 * listed. Reading by path and by descriptor end in the same steps: the reader fills a record and
 * the version's text, and take_facts judges them before copying. Publishing then compares the
 * archive's members with a payload prefix built from that entry, so the facts have to be read
 * first. Size, hash and file name are left to the caller.
 */
#include "package_entry.h"

#include "domain/package_archive.h"
#include "domain/package_members.h"
#include "domain/package_record.h"
#include "domain/semver_order.h"

#include <optional>

namespace zvrepo {

namespace {

bool take_facts(zv::ManifestRead read, const zv::PackageRecord &record,
                const std::optional<std::string> &version_text, IndexEntry &entry,
                std::string &error)
{
    if (read != zv::ManifestRead::Ok) {
        error = std::string("the file ") + zv::manifest_read_text(read);
        return false;
    }
    if (const char *problem = zv::manifest_problem(*record)) {
        error = problem;
        return false;
    }
    // The version is judged as it was written, apart from the parsed one in the record; without a
    // text this check is skipped.
    if (version_text) {
        if (std::string problem = zv::version_form_problem(version_text->c_str()); !problem.empty()) {
            error = problem;
            return false;
        }
    }
    const zv_pkg &pkg = *record;
    entry.repo = pkg.repo;
    entry.name = pkg.name;
    entry.version = Version::of(pkg.version);
    entry.description = pkg.desc ? pkg.desc : "";
    // The loops below only append, so an entry used before would keep its earlier relations.
    entry.deps.clear();
    entry.conflicts.clear();
    // The array ends at the first element with a null name; a null array means no dependencies.
    for (const zv_dep *d = pkg.deps; d && d->name; ++d)
        entry.deps.push_back(Relation{d->name, Version::of(d->version)});
    for (const zv_dep *c = pkg.confs; c && c->name; ++c)
        entry.conflicts.emplace_back(c->name);
    // This check needs the filled entry, so on failure the caller's entry has already been
    // overwritten.
    std::string problem = entry_problem(entry);
    if (!problem.empty()) {
        error = problem;
        return false;
    }
    return true;
}

} // namespace

bool read_package_facts(const char *path, IndexEntry &entry, std::string &error)
{
    zv::PackageRecord record;
    std::optional<std::string> version_text;
    zv::ManifestRead read = zv::read_package_manifest(path, record.get(), &version_text);
    return take_facts(read, record, version_text, entry, error);
}

bool read_package_facts_fd(int fd, IndexEntry &entry, std::string &error)
{
    zv::PackageRecord record;
    std::optional<std::string> version_text;
    zv::ManifestRead read = zv::read_package_manifest_fd(fd, record.get(), &version_text);
    return take_facts(read, record, version_text, entry, error);
}

bool read_published_package(const char *path, IndexEntry &entry, std::string &error)
{
    if (!read_package_facts(path, entry, error))
        return false;
    const zv_semver numbers{entry.version.major, entry.version.minor, entry.version.patch, nullptr};
    const std::string prefix = zv::payload_prefix(entry.name.c_str(), numbers);
    zv::MemberList outside;
    // False means the walk through the archive failed; members found outside the prefix are
    // reported through the list instead.
    if (!zv::find_outside_members(path, prefix, outside)) {
        error = "the file cannot be read to its end";
        return false;
    }
    if (!outside.empty()) {
        error = zv::outside_members_text(outside, prefix);
        return false;
    }
    return true;
}

} // namespace zvrepo
