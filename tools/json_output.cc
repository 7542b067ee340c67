// The JSON form of zvquery's answers.
#include "json_output.h"

#include <cstdio>

#include "installed_record.h"
#include "query.h"

namespace zvquery {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0.
std::size_t sequence_length(const std::string &text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

bool valid_utf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void set_text(Json &object, const std::string &key, const char *text)
{
    if (!text) {
        object[key] = nullptr;
        return;
    }
    std::string bytes(text);
    if (valid_utf8(bytes)) {
        object[key] = bytes;
        return;
    }
    std::string shown, hex;
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) {
            shown += "\xEF\xBF\xBD";
            n = 1;
        } else {
            shown.append(bytes, i, n);
        }
        i += n;
    }
    for (unsigned char c : bytes) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    object[key] = shown;
    object[key + "_hex"] = hex;
}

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

void print_list_json(const std::vector<Listed> &packages)
{
    Json list = Json::array();
    for (const Listed &p : packages) {
        Json item = Json::object();
        set_text(item, "repo", p.repo.c_str());
        set_text(item, "name", p.name.c_str());
        set_text(item, "version", p.version.c_str());
        list.push_back(std::move(item));
    }
    print_json(Json{{"packages", std::move(list)}});
}

void print_manifest_json(const zv_pkg &pkg)
{
    print_json(manifest_object(pkg));
}

} // namespace zvquery
