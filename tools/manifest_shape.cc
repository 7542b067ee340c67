/*
 * Parses a manifest with libconfig and returns the first problem found as text, or an empty string
 * when there is none. The checks run from the outside in: syntax, the types of the top-level
 * strings, the package's own version, then the dependency and conflict lists. The helpers return
 * text in the same way, so their first non-empty result is passed straight up. Each type is
 * checked before its string is fetched, because libconfig gives null for a setting that is not a
 * string. A missing top-level setting is no problem here.
 */
#include "manifest_shape.h"

#include <libconfig.h>

#include "domain/semver_order.h"
#include "domain/store_names.h"

namespace zvtools {
namespace {

// As the installer reads manifests: include directives resolve below
// /dev/null, where nothing can be opened.
constexpr const char *kNoIncludes = "/dev/null";

constexpr const char *kVersionRule =
    "a version is MAJOR.MINOR.PATCH, three numbers of at most 9 digits without a leading zero, "
    "with an optional -PRERELEASE of dot-separated letters, digits and \"-\" (1.2.0, 1.2.0-rc.1)";

// PKG_VER has to stay in this list: the version check in manifest_shape_problem fetches its text
// without looking at the type again.
constexpr const char *kStrings[] = {"PKG_NAME", "PKG_DESC", "PKG_MAINT", "PKG_COPYRIGHT",
                                    "PKG_REPO", "PKG_VER"};

// Owns the parsed tree on every return path. Settings and their strings point into it, so messages
// copy what they quote. Copying is deleted because two owners would destroy the same tree.
struct ParsedConfig {
    config_t config;
    ParsedConfig() { config_init(&config); }
    ~ParsedConfig() { config_destroy(&config); }
    ParsedConfig(const ParsedConfig &) = delete;
    ParsedConfig &operator=(const ParsedConfig &) = delete;
};

std::string version_problem(const std::string &setting, const char *text)
{
    if (zv::valid_version_text(text))
        return {};
    return setting + " \"" + text + "\" is not a version: " + kVersionRule;
}

// A PKG_DEPS or PKG_CONFS: a list of groups, each with a PKG_NAME and,
// optionally, the PKG_VER that a dependency needs at least.
std::string list_problem(const config_setting_t *list, const char *name)
{
    const std::string shape = std::string(name) +
                              " must be a list of groups, ( { PKG_NAME = \"NAME\"; PKG_VER = "
                              "\"1.0.0\"; }, ... )";
    // Only the libconfig form in parentheses is a list; an array in brackets or a single group is
    // refused. An empty list passes, as the loop below then has nothing to check.
    if (!config_setting_is_list(list))
        return shape;
    int n = config_setting_length(list);
    for (int i = 0; i < n; ++i) {
        const config_setting_t *group = config_setting_get_elem(list, static_cast<unsigned>(i));
        // Entries are counted from 1 in messages: index 0 of PKG_DEPS is "PKG_DEPS entry 1".
        const std::string where = std::string(name) + " entry " + std::to_string(i + 1);
        if (!group || !config_setting_is_group(group))
            return where + " is not a group; " + shape;
        const config_setting_t *pkg = config_setting_get_member(group, "PKG_NAME");
        if (!pkg || config_setting_type(pkg) != CONFIG_TYPE_STRING)
            return where + " has no PKG_NAME string; " + shape;
        if (!zv::usable_store_name(config_setting_get_string(pkg)))
            return where + " names \"" + config_setting_get_string(pkg) + "\", which is not a "
                   "package name";
        const config_setting_t *ver = config_setting_get_member(group, "PKG_VER");
        // An entry without a version is complete, so the loop goes on to the next one.
        if (!ver)
            continue;
        if (config_setting_type(ver) != CONFIG_TYPE_STRING)
            return where + ": PKG_VER must be a string; " + kVersionRule;
        std::string problem = version_problem(where + ": PKG_VER", config_setting_get_string(ver));
        if (!problem.empty())
            return problem;
    }
    return {};
}

} // namespace

std::string manifest_shape_problem(const char *path)
{
    ParsedConfig parsed;
    // Must come before the read, since includes are resolved while the file is parsed.
    config_set_include_dir(&parsed.config, kNoIncludes);
    if (config_read_file(&parsed.config, path) != CONFIG_TRUE) {
        // Only a parse error has a line to report; a file that could not be opened or read gets
        // the general text.
        if (config_error_type(&parsed.config) != CONFIG_ERR_PARSE)
            return "it cannot be read";
        const char *text = config_error_text(&parsed.config);
        return "line " + std::to_string(config_error_line(&parsed.config)) + ": " +
               (text ? text : "syntax error");
    }
    const config_setting_t *root = config_root_setting(&parsed.config);
    for (const char *name : kStrings) {
        const config_setting_t *setting = config_setting_get_member(root, name);
        if (setting && config_setting_type(setting) != CONFIG_TYPE_STRING)
            return std::string(name) + " must be a string in double quotes";
    }
    if (const config_setting_t *ver = config_setting_get_member(root, "PKG_VER")) {
        std::string problem = version_problem("PKG_VER", config_setting_get_string(ver));
        if (!problem.empty())
            return problem;
    }
    for (const char *name : {"PKG_DEPS", "PKG_CONFS"}) {
        if (const config_setting_t *list = config_setting_get_member(root, name)) {
            std::string problem = list_problem(list, name);
            if (!problem.empty())
                return problem;
        }
    }
    return {};
}

} // namespace zvtools
