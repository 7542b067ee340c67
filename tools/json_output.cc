// The JSON form of zvquery's answers.
#include "json_output.h"

#include <cstdio>

#include "base/utf8.h"
#include "installed_record.h"
#include "query.h"

namespace zvquery {

// A null list and an empty one stay distinct: null gives JSON null, while a list whose first entry
// has no name gives []. The entry with a null name ends the list, so there is no separate count to
// keep in step.
Json dep_list(const zv_dep *deps)
{
    if (!deps)
        return nullptr;
    Json list = Json::array();
    for (const zv_dep *d = deps; d->name; ++d) {
        Json item = Json::object();
        set_text(item, "name", d->name);
        std::string version = zvtools::full_version_text(d->version);
        set_text(item, "version", version.c_str());
        list.push_back(std::move(item));
    }
    return list;
}

// Texts go in through set_text, which print_json relies on for valid UTF-8. "depends" and
// "conflicts" are set even when the package has no such list; they are then null, so the keys are
// present in every manifest document.
Json manifest_object(const zv_pkg &pkg)
{
    Json object = Json::object();
    set_text(object, "repo", pkg.repo);
    set_text(object, "name", pkg.name);
    std::string version = zvtools::full_version_text(pkg.version);
    set_text(object, "version", version.c_str());
    set_text(object, "description", pkg.desc);
    set_text(object, "maintainer", pkg.maint);
    set_text(object, "copyright", pkg.copyright);
    object["depends"] = dep_list(pkg.deps);
    object["conflicts"] = dep_list(pkg.confs);
    return object;
}

void print_json(const Json &document)
{
    // Every text went through set_text, so the dump never meets invalid
    // UTF-8; should one slip through, it is replaced rather than thrown.
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Only joins list_document to print_json, so the list gets the same indentation and final newline
// as the other JSON answers.
void print_list_json(const std::vector<Listed> &packages)
{
    print_json(list_document(packages));
}

void print_manifest_json(const zv_pkg &pkg)
{
    print_json(manifest_object(pkg));
}

} // namespace zvquery
