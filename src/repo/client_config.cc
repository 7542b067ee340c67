/*
 * Reads a configuration directory into a ClientConfig, and answers which origins a key is trusted
 * for and whether a directory is under root's control alone. load_client_config sets the paths,
 * then reads the repositories, the keys and the settings in that order, and stops at the first
 * thing it cannot use. The files go through read_config_file, which caps their size, and
 * config_lines strips comments and blanks; the first two lines of a key file bypass that and go to
 * parse_public_key. Origins pass through origin_key both when stored and when compared, so a
 * differing trailing slash does not matter.
 */
#include "client_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "file_text.h"
#include "base/dir_walk.h"
#include "base/unique_fd.h"

namespace zvrepo {
namespace {

// A carriage return counts as blank, so a file with CRLF line ends reads like one with LF.
std::string trim(std::string_view s)
{
    size_t start = s.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    size_t end = s.find_last_not_of(" \t\r");
    return std::string(s.substr(start, end - start + 1));
}

// The meaningful lines of a file: comments and blank lines dropped.
std::vector<std::string> config_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = trim(line);
        if (!line.empty())
            lines.push_back(line);
        // After a last line without a newline `end` is text.size(), so `start` passes the size and
        // the loop ends.
        start = end + 1;
    }
    return lines;
}

// A missing file is a success when `optional`, as for repositories and zvget.conf, but an error
// for a key file, whose name was just found in its directory.
bool read_config_file(const std::string &path, std::string &text, bool optional,
                      std::string &error)
{
    ReadResult r = read_capped(AT_FDCWD, path, kMaxConfigBytes, text);
    if (r == ReadResult::Ok || (r == ReadResult::Missing && optional))
        return true;
    error = "cannot read " + path + ": " +
            (r == ReadResult::TooLarge ? std::string("too large") : std::strerror(errno));
    return false;
}

// An origin is compared without trailing slashes, but those of
// "file:///" stay: cut to "file:" it would be no URL.
std::string origin_key(std::string url)
{
    const size_t scheme = url.find("://");
    const size_t keep = scheme == std::string::npos ? 1 : scheme + 4;
    while (url.size() > keep && url.back() == '/')
        url.pop_back();
    return url;
}

// Appends one key for each .pub file; a missing directory adds none and is no error. On failure
// the keys read before the bad file stay in `keys`, so the caller must go by the result.
bool load_keys(const std::string &dir, std::vector<TrustedKey> &keys, std::string &error)
{
    zv::UniqueDir d(::opendir(dir.c_str()));
    if (!d) {
        if (errno == ENOENT)
            return true;
        error = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    zv::for_each_entry(d.get(), zv::Hidden::Keep, [&](const dirent &e) {
        std::string name = e.d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0)
            names.push_back(name);
        return true;
    });
    // Directory order is arbitrary; sorting fixes the order of the keys and which bad file is
    // reported first.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = dir + "/" + name, text;
        if (!read_config_file(path, text, false, error))
            return false;
        // The first two lines are the minisign key file, the rest ours.
        size_t first = text.find('\n');
        size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
        std::string key_text = text.substr(0, second == std::string::npos ? text.size() : second);
        TrustedKey key;
        key.file = path;
        std::string why;
        if (!parse_public_key(key_text, key.key, why)) {
            error = "cannot use the key " + path + ": " + why;
            return false;
        }
        if (second != std::string::npos) {
            for (const std::string &line : config_lines(text.substr(second + 1))) {
                // A bad line refuses the whole key. Were it skipped, `origins` could stay empty,
                // and that means trusted for every origin.
                if (line.rfind("origin ", 0) != 0 || url_scheme(trim(line.substr(7))).empty()) {
                    error = "cannot use the key " + path + ": the line '" + line +
                            "' is not \"origin URL\"";
                    return false;
                }
                key.origins.push_back(origin_key(trim(line.substr(7))));
            }
        }
        keys.push_back(std::move(key));
    }
    return true;
}

// A whole number from `low` to `high`.
bool parse_number(const std::string &text, long low, long high, long &out)
{
    long value = 0;
    // from_chars takes neither leading blanks nor a '+', and stops at the first character that is
    // no digit: "10s" leaves `end` short of the text and is refused, as is a value too large for
    // long.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return false;
    out = value;
    return true;
}

// Values go straight into config.limits through the table's pointers, so a later line overrides an
// earlier one with the same key. The lower bound of 1 also keeps deadline_rate from being zero, by
// which TransferLimits::deadline divides.
bool load_settings(const std::string &path, ClientConfig &config, std::string &error)
{
    std::string text;
    if (!read_config_file(path, text, true, error))
        return false;
    constexpr long kMostSeconds = 3600, kMostBytes = 1L << 30;
    TransferLimits &limits = config.limits;
    const struct {
        const char *key;
        long *target;
        long most;
    } settings[] = {
        {"connect-timeout", &limits.connect_timeout, kMostSeconds},
        {"stall-timeout", &limits.stall_timeout, kMostSeconds},
        {"min-rate", &limits.min_rate, kMostBytes},
        {"deadline-rate", &limits.deadline_rate, kMostBytes},
    };
    for (const std::string &line : config_lines(text)) {
        size_t space = line.find_first_of(" \t");
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : trim(line.substr(space));
        bool taken = false;
        for (const auto &s : settings)
            if (key == s.key)
                taken = parse_number(value, 1, s.most, *s.target);
        if (!taken) {
            error = path + ": '" + line + "' is not \"connect-timeout SECONDS\" or " +
                    "\"stall-timeout SECONDS\" (1 to 3600), nor \"min-rate BYTES\" or " +
                    "\"deadline-rate BYTES\" (1 to 1073741824)";
            return false;
        }
    }
    return true;
}

} // namespace

std::string url_scheme(const std::string &url)
{
    for (const char *scheme : {"https", "http", "file"}) {
        std::string prefix = std::string(scheme) + "://";
        if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0) {
            for (unsigned char c : url)
                if (c <= 0x20 || c == 0x7F)
                    return {};
            return scheme;
        }
    }
    return {};
}

bool TrustedKey::trusted_for(const std::string &origin) const
{
    return origins.empty() ||
           std::find(origins.begin(), origins.end(), origin_key(origin)) != origins.end();
}

bool root_only_dir(const std::string &dir, std::string &real, std::string &why)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        why = dir + ": " + std::strerror(errno);
        return false;
    }
    real = resolved.get();
    // The real path names no link; each level found root's alone stays so.
    std::string path = real;
    // Walks up to the root: "/etc/zv", then "/etc", then "/". `own` is true for the first level
    // alone, where even a sticky bit does not excuse write access for others: a root-owned
    // directory of mode 1777 passes as a parent but not as `dir` itself.
    for (bool own = true;; own = false) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why = path + " is not a directory";
            return false;
        }
        const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (st.st_uid != 0 || (others_write && (own || !(st.st_mode & S_ISVTX)))) {
            why = path + " may be changed by another user than root";
            return false;
        }
        if (path == "/")
            return true;
        size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

bool load_client_config(const std::string &dir, ClientConfig &config, std::string &error)
{
    // Starting afresh keeps a second load from adding to the first. After a failure `config` holds
    // whatever was read until then.
    config = ClientConfig{};
    config.dir = dir.empty() ? kDefaultConfigDir : dir;
    config.cache_dir = dir.empty() ? kDefaultCacheDir : config.dir + "/cache";
    config.state_dir = dir.empty() ? kDefaultStateDir : config.dir + "/state";
    std::string text;
    if (!read_config_file(config.dir + "/repositories", text, true, error))
        return false;
    for (const std::string &line : config_lines(text)) {
        if (url_scheme(line).empty()) {
            error = config.dir + "/repositories: '" + line +
                    "' is not an https://, http:// or file:// URL";
            return false;
        }
        config.origins.push_back(origin_key(line));
    }
    return load_keys(config.dir + "/keys", config.keys, error) &&
           load_settings(config.dir + "/zvget.conf", config, error);
}

} // namespace zvrepo
