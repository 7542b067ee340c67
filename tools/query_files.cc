// zvquery -L and -I: the files and the manifest of a merged package, from
// its installed-version record.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "installed_record.h"
#include "domain/link_mapping.h"
#include "json_output.h"
#include "query.h"

using namespace zvtools;

namespace zvquery {

namespace {

constexpr const char *kTool = "zvquery";

struct Published {
    std::string path;
    char type;
};

// The links-tree paths of the record's published entries, sorted.
std::vector<Published> published_paths(const zv_context &ctx, const zv_record &rec)
{
    // Entries that is_published refuses are left out, so this list can be shorter than the file
    // count that show_info gives.
    std::vector<Published> out;
    for (std::size_t i = 0; i < rec.count; ++i) {
        const zv_record_entry &e = rec.entries[i];
        if (zv::is_published(e.type, e.path))
            out.push_back({std::string(ctx.links) + "/" + zv::link_relative_path(e.path, 0),
                           e.type});
    }
    // Sorted by the bytes of the path, so both output forms have an order that does not depend on
    // the record's.
    std::sort(out.begin(), out.end(),
              [](const Published &a, const Published &b) { return a.path < b.path; });
    return out;
}

// Joins the entries as "NAME VERSION, NAME VERSION"; the comma comes before each entry but the
// first. Unlike dep_list, it gives the same answer, "none", for a null list and an empty one.
std::string dep_text(const zv_dep *deps)
{
    if (!deps || !deps->name)
        return "none";
    std::string text;
    for (const zv_dep *d = deps; d->name; ++d)
        text += std::string(d == deps ? "" : ", ") + line_safe(d->name) + " " +
                full_version_text(d->version);
    return text;
}

bool read_operand(const Asked &asked, const char *operand, InstalledRecord &rec)
{
    std::optional<PackageName> pkg = resolve_package(asked.ctx, kTool, operand, asked.where);
    // The record is read only if the operand resolved; && keeps an empty `pkg` from being
    // dereferenced. Both callers treat false as failure and do not use `rec` after it.
    return pkg && read_installed_record(asked.ctx, kTool, *pkg, asked.where, rec);
}

} // namespace

int list_files(const Asked &asked, const char *operand)
{
    InstalledRecord rec;
    if (!read_operand(asked, operand, rec))
        return kExitFailure;
    std::vector<Published> files = published_paths(asked.ctx, *rec);
    if (asked.json) {
        Json list = Json::array();
        for (const Published &f : files) {
            Json item = Json::object();
            set_text(item, "path", f.path.c_str());
            // Only type 'l' is called a link; any other published type is reported as "file".
            item["type"] = f.type == 'l' ? "link" : "file";
            list.push_back(std::move(item));
        }
        Json doc = Json::object();
        set_text(doc, "repo", rec->pkg.repo);
        set_text(doc, "name", rec->pkg.name);
        doc["version"] = full_version_text(rec->pkg.version);
        doc["files"] = std::move(list);
        print_json(doc);
        return kExitOk;
    }
    for (const Published &f : files)
        std::printf("%s\n", line_safe(f.path.c_str()).c_str());
    return kExitOk;
}

int show_info(const Asked &asked, const char *operand)
{
    InstalledRecord rec;
    if (!read_operand(asked, operand, rec))
        return kExitFailure;
    unsigned long long size = 0, files = 0;
    for (std::size_t i = 0; i < rec->count; ++i) {
        // Directories are not counted. Links count as files but add no size, so a directory, files
        // of 100 and 50 bytes and one link give 3 files and 150 bytes.
        if (rec->entries[i].type == 'd')
            continue;
        ++files;
        if (rec->entries[i].type == 'f')
            size += rec->entries[i].size;
    }
    const zv_pkg &p = rec->pkg;
    // Stays empty when the index cannot be opened or nothing is kept for this package. The command
    // still succeeds then: JSON shows an empty array, the plain form no "Kept:" line.
    const std::vector<std::string> kept = kept_versions(kept_change(asked), p.repo, p.name);
    if (asked.json) {
        Json doc = manifest_object(p);
        doc["size"] = size;
        doc["files"] = files;
        Json kept_list = Json::array();
        for (const std::string &v : kept)
            kept_list.push_back(v);
        doc["kept_for_rollback"] = std::move(kept_list);
        print_json(doc);
        return kExitOk;
    }
    auto line = [](const char *label, const std::string &value) {
        // Labels are padded to 12 characters, the length of "Description:", so the values line up.
        // A longer label would push its value out of the column.
        std::printf("%-12s %s\n", label, value.c_str());
    };
    // A field that the manifest lacks is null and shows as "-", because a null pointer must not
    // reach line_safe or std::string.
    auto text = [](const char *value) { return value ? line_safe(value) : std::string("-"); };
    line("Repository:", text(p.repo));
    line("Name:", text(p.name));
    line("Version:", full_version_text(p.version));
    line("Description:", text(p.desc));
    line("Maintainer:", text(p.maint));
    line("Copyright:", text(p.copyright));
    line("Depends:", dep_text(p.deps));
    line("Conflicts:", dep_text(p.confs));
    line("Size:", std::to_string(size) + " bytes");
    line("Files:", std::to_string(files));
    // The versions the last change replaced, which a rollback brings back.
    for (const std::string &v : kept)
        line("Kept:", line_safe(v.c_str()) + " (for rollback)");
    return kExitOk;
}

} // namespace zvquery
