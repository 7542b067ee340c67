// Fuzz target: zvget's configuration reader (zvrepo::load_client_config)
// on a configuration directory made from any bytes, inside the target's
// sandbox (fuzz_sandbox.h). The input's first byte says which files exist
// (bit 0: repositories, bit 1: zvget.conf, bit 2: the keys directory, bits
// 4 to 6: how many key files it holds); the rest is split at NUL bytes
// into the repositories file, zvget.conf and the key files, in that order.
// Besides the sanitizers' findings it checks that:
// - nothing is thrown, and a refusal has a message of one line;
// - an accepted configuration holds only usable URLs (a scheme, no space
//   or control character), one key for each key file, each trusted for
//   its own origins (with a slash added too), timeouts of 1 to 3600 and
//   rates of 1 to 1073741824;
// - written out again in the plain forms of zvget(1) (one URL a line, the
//   key file's two lines and one "origin URL" line for each origin, the
//   two timeouts and the two rates), it reads back as the same
//   configuration;
// - every URL survives zvquery's JSON and a plain line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/line_safe.h"
#include "client_config.h"
#include "fuzz_sandbox.h"
#include "output_checks.h"

using zvfuzz::finding;

namespace {

const std::string kDir = "/tmp/config";

struct Files {
    bool repositories = false, settings = false, keys = false;
    std::string repositories_text, settings_text;
    std::vector<std::string> key_texts;
};

void write(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        finding("cannot write the configuration", path);
}

void write_files(const Files &f)
{
    zvfuzz::clear_dir(kDir);
    if (f.repositories)
        write(kDir + "/repositories", f.repositories_text);
    if (f.settings)
        write(kDir + "/zvget.conf", f.settings_text);
    if (f.keys) {
        ::mkdir((kDir + "/keys").c_str(), 0755);
        // A file not named *.pub is no key.
        write(kDir + "/keys/README", "not a key\n");
        for (std::size_t i = 0; i < f.key_texts.size(); ++i)
            write(kDir + "/keys/key" + std::to_string(i) + ".pub", f.key_texts[i]);
    }
}

bool load(zvrepo::ClientConfig &config, std::string &error)
{
    try {
        return zvrepo::load_client_config(kDir, config, error);
    } catch (...) {
        finding("load_client_config let an exception escape");
    }
}

void check_url(const std::string &url)
{
    if (zvrepo::url_scheme(url).empty() || url.find_first_of(" \t") != std::string::npos ||
        zvfuzz::has_control(url))
        finding("an unusable URL was accepted", url);
    zvfuzz::check_json_text(url);
    zvfuzz::check_plain_line(zv::line_safe(url.c_str()) + "\n", url);
}

// The key file part that the reader parses: its first two lines.
std::string key_lines(const std::string &text)
{
    std::size_t first = text.find('\n');
    std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    return text.substr(0, second);
}

bool same(const zvrepo::ClientConfig &a, const zvrepo::ClientConfig &b)
{
    const zvrepo::TransferLimits &x = a.limits, &y = b.limits;
    if (a.origins != b.origins || a.keys.size() != b.keys.size() ||
        x.connect_timeout != y.connect_timeout || x.stall_timeout != y.stall_timeout ||
        x.min_rate != y.min_rate || x.deadline_rate != y.deadline_rate)
        return false;
    for (std::size_t i = 0; i < a.keys.size(); ++i)
        if (a.keys[i].key.id != b.keys[i].key.id || a.keys[i].key.key != b.keys[i].key.key ||
            a.keys[i].origins != b.keys[i].origins)
            return false;
    return true;
}

void check_accepted(const Files &files, const zvrepo::ClientConfig &config)
{
    for (const std::string &origin : config.origins)
        check_url(origin);
    if (config.keys.size() != (files.keys ? files.key_texts.size() : 0))
        finding("the keys read are not one for each key file");
    for (const zvrepo::TrustedKey &key : config.keys) {
        for (const std::string &origin : key.origins) {
            check_url(origin);
            if (!key.trusted_for(origin) || !key.trusted_for(origin + "/"))
                finding("a key is not trusted for its own origin", origin);
        }
        if (key.origins.empty() && !key.trusted_for("https://anywhere.example"))
            finding("a key without origins is not trusted everywhere");
    }
    const zvrepo::TransferLimits &limits = config.limits;
    for (long t : {limits.connect_timeout, limits.stall_timeout})
        if (t < 1 || t > 3600)
            finding("a timeout outside 1 to 3600 was accepted");
    for (long r : {limits.min_rate, limits.deadline_rate})
        if (r < 1 || r > 1073741824)
            finding("a rate outside 1 to 1073741824 was accepted");

    Files plain;
    plain.repositories = plain.settings = true;
    for (const std::string &origin : config.origins)
        plain.repositories_text += origin + "\n";
    plain.settings_text = "connect-timeout " + std::to_string(limits.connect_timeout) +
                          "\nstall-timeout " + std::to_string(limits.stall_timeout) +
                          "\nmin-rate " + std::to_string(limits.min_rate) + "\ndeadline-rate " +
                          std::to_string(limits.deadline_rate) + "\n";
    plain.keys = files.keys;
    for (std::size_t i = 0; i < config.keys.size(); ++i) {
        std::string text = key_lines(files.key_texts[i]) + "\n";
        for (const std::string &origin : config.keys[i].origins)
            text += "origin " + origin + "\n";
        plain.key_texts.push_back(text);
    }
    write_files(plain);
    zvrepo::ClientConfig again;
    std::string error;
    if (!load(again, error))
        finding("the configuration written out plainly is refused", error);
    if (!same(config, again))
        finding("the configuration written out plainly reads back otherwise");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    zvfuzz::enter_sandbox(*argc, *argv);
    if (!zvrepo::crypto_ready())
        finding("libsodium cannot be used");
    if (::mkdir(kDir.c_str(), 0755) != 0)
        finding("cannot create the configuration directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Files files;
    const std::uint8_t layout = data[0];
    files.repositories = layout & 1;
    files.settings = layout & 2;
    files.keys = layout & 4;
    std::vector<std::string> parts;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    for (;;) {
        std::size_t nul = rest.find('\0');
        parts.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        rest.remove_prefix(nul + 1);
    }
    parts.resize(std::max<std::size_t>(parts.size(), 2 + 7));
    files.repositories_text = parts[0];
    files.settings_text = parts[1];
    if (files.keys)
        files.key_texts.assign(parts.begin() + 2, parts.begin() + 2 + ((layout >> 4) & 7));

    write_files(files);
    zvrepo::ClientConfig config;
    std::string error;
    if (load(config, error))
        check_accepted(files, config);
    else
        zvfuzz::check_refusal(error, true);
    return 0;
}
