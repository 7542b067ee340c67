#include "domain/manifest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libconfig.h>

#include "domain/config_handle.h"
#include "domain/semver_text.h"

namespace zv {
namespace {

// A manifest comes out of a package archive and is read by the installer
// with its privileges, so it must not make the reader open other files of
// the host. Include directives are resolved below /dev/null, where no path
// can be opened: a manifest that uses one does not parse.
constexpr const char *kNoIncludes = "/dev/null";

// The string value of a setting directly below `group`; a setting of any
// other kind counts as missing.
const char *member_string(const config_setting_t *group, const char *name)
{
    if (!group || !config_setting_is_group(group))
        return nullptr;
    const config_setting_t *member =
        config_setting_get_member(group, name);
    if (!member || config_setting_type(member) != CONFIG_TYPE_STRING)
        return nullptr;
    return config_setting_get_string(member);
}

// Stores a copy of the top-level string `name`; a missing one, or a copy
// that cannot be made, leaves the field as it was.
void store_text(const config_setting_t *root, const char *name, char *&field)
{
    if (const char *value = member_string(root, name))
        if (char *copy = ::strdup(value))
            field = copy;
}

// Reads a top-level list of {PKG_NAME, PKG_VER} groups into a new list
// ended by a zeroed entry. The first element without a string PKG_NAME
// ends the list. When the array cannot be had the field is left as it was
// (null in a zeroed record), so the record stays releasable.
void store_list(const config_setting_t *root, const char *name, zv_dep *&field)
{
    const config_setting_t *list =
        config_setting_get_member(root, name);
    if (!list || !config_setting_is_list(list))
        return;
    int n = config_setting_length(list);
    auto *entries = static_cast<zv_dep *>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(zv_dep)));
    if (!entries)
        return;
    for (int i = 0; i < n; ++i) {
        const config_setting_t *element =
            config_setting_get_elem(list, static_cast<unsigned>(i));
        const char *dep_name = member_string(element, "PKG_NAME");
        // A name that cannot be copied ends the list just the same.
        char *copy = dep_name ? ::strdup(dep_name) : nullptr;
        if (!copy)
            break;
        entries[i].name = copy;
        entries[i].version = parse_semver_text(member_string(element, "PKG_VER"));
    }
    field = entries;
}

} // namespace

int read_manifest_file(const char *path, zv_pkg *pkg, std::optional<std::string> *version_text)
{
    if (!path || !pkg)
        return 2;
    ConfigHandle config;
    config_set_include_dir(config.get(), kNoIncludes);
    // libconfig's error text is not reported: a file that cannot be opened,
    // read or parsed is simply no manifest, and the record is untouched.
    if (config_read_file(config.get(), path) != CONFIG_TRUE) {
        // The parser's one failure that is no fault of the file.
        const char *text = config_error_text(config.get());
        errno = text && std::strcmp(text, "memory exhausted") == 0 ? ENOMEM : EINVAL;
        return 2;
    }

    const config_setting_t *root = config_root_setting(config.get());
    store_text(root, "PKG_NAME", pkg->name);
    store_text(root, "PKG_DESC", pkg->desc);
    store_text(root, "PKG_MAINT", pkg->maint);
    store_text(root, "PKG_COPYRIGHT", pkg->copyright);
    store_text(root, "PKG_REPO", pkg->repo);
    if (const char *version = member_string(root, "PKG_VER")) {
        pkg->version = parse_semver_text(version);
        if (version_text)
            *version_text = version;
    }
    store_list(root, "PKG_DEPS", pkg->deps);
    store_list(root, "PKG_CONFS", pkg->confs);
    return 0;
}

} // namespace zv
