/*
 * Fills the caller's Config in place: the login range is read over its defaults, then each line of
 * the settings file is looked up by name in a table of setters. A setter holds a reference to one
 * field and checks the text itself, so the loop needs to know no types or bounds. The first bad
 * line ends the load with its number in the message. Fields set before that line stay changed, so
 * the Config is only to be used after a true result.
 */
#include "zvd_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>


namespace zvd {
namespace {

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Takes decimal digits alone, because strtoull by itself also accepts leading blanks and a sign
// and would turn "-1" into a huge number. On failure out keeps its value.
bool parse_number(const std::string &text, uint64_t low, uint64_t high, uint64_t &out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise fail a
    // good number.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value < low || value > high)
        return false;
    out = value;
    return true;
}

using Setter = std::function<bool(const std::string &)>;

// The setter keeps a reference to field and must not outlive it. The cast does not check, so high
// has to fit an unsigned.
Setter number(unsigned &field, uint64_t low, uint64_t high)
{
    return [&field, low, high](const std::string &text) {
        uint64_t value;
        if (!parse_number(text, low, high, value))
            return false;
        field = static_cast<unsigned>(value);
        return true;
    };
}

Setter bytes(uint64_t &field, uint64_t low)
{
    return [&field, low](const std::string &text) {
        return parse_number(text, low, UINT64_MAX, field);
    };
}

// The two uids of the login range; other lines of login.defs are not
// zvd's. A value that is no uid leaves the default.
void read_login_defs(const char *path, Config &config)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string text = trimmed(line);
        for (auto [name, field] : {std::pair{"UID_MIN", &config.uid_min},
                                   std::pair{"UID_MAX", &config.uid_max}}) {
            const std::string key = name;
            // The key must begin the line and be followed by a blank: "UID_MIN 1000" matches,
            // while "UID_MINX 5", "SYS_UID_MIN 100" and a bare "UID_MIN" do not.
            if (text.compare(0, key.size(), key) != 0 || text.size() == key.size() ||
                (text[key.size()] != ' ' && text[key.size()] != '\t'))
                continue;
            uint64_t value;
            if (parse_number(trimmed(text.substr(key.size())), 1, 0x7fffffff, value))
                *field = static_cast<uint32_t>(value);
        }
    }
}

} // namespace

bool load_config(const char *path, const char *login_defs, Config &c, std::string &why)
{
    read_login_defs(login_defs, c);
    const std::map<std::string, Setter> settings = {
        {"max-connections", number(c.max_connections, 1, 100000)},
        {"max-user-connections", number(c.max_user_connections, 1, 100000)},
        {"max-descriptors", number(c.max_descriptors, 1, 256)},
        {"read-timeout", number(c.read_timeout, 1, 3600)},
        {"idle-timeout", number(c.idle_timeout, 1, 86400)},
        {"starts-per-user", number(c.starts_per_user, 1, 1000000)},
        {"start-window", number(c.start_window, 1, 86400)},
        {"write-buffer", bytes(c.write_buffer, 65536)},
        {"write-timeout", number(c.write_timeout, 1, 3600)},
        {"max-package-size", bytes(c.max_package_size, 1)},
        {"copy-timeout", number(c.copy_timeout, 1, 3600)},
        {"max-store-size", bytes(c.max_store_size, 0)},
        {"min-free-space", bytes(c.min_free_space, 0)},
        {"allowed-group", [&c](const std::string &text) {
             c.allowed_group = text;
             return text.find_first_of(" \t") == std::string::npos;
         }},
        {"create-istores", [&c](const std::string &text) {
             if (text != "yes" && text != "no")
                 return false;
             c.create_istores = text == "yes";
             return true;
         }},
    };
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A '#' cuts the line wherever it stands, so no value can hold one.
        std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty())
            continue;
        const std::string where = "zvd.conf line " + std::to_string(number) + ": ";
        // Only the first '=' splits the line; a later one belongs to the value.
        size_t equals = text.find('=');
        if (equals == std::string::npos) {
            why = where + "not a setting (NAME = VALUE)";
            return false;
        }
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        auto it = settings.find(name);
        if (it == settings.end()) {
            why = where + "no setting is called '" + name + "'";
            return false;
        }
        if (!it->second(value)) {
            why = where + "'" + value + "' is not a value of " + name;
            return false;
        }
    }
    // Compared once both are settled, since either may still be its default: a lone UID_MIN of
    // 70000 fails against the default UID_MAX of 60000.
    if (c.uid_min > c.uid_max) {
        why = std::string(login_defs) + ": UID_MIN is above UID_MAX";
        return false;
    }
    return true;
}

} // namespace zvd
