// The texts of zvquery's answers that come from an istore.
#include "answer_texts.h"

#include "base/line_safe.h"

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

std::string listed_line(const Listed &package)
{
    // The texts come from an index or a store that the istore's user may
    // have written, and root may be the one who reads them.
    return zv::line_safe(package.repo.c_str()) + "/" + zv::line_safe(package.name.c_str()) + " " +
           zv::line_safe(package.version.c_str()) + "\n";
}

Json list_document(const std::vector<Listed> &packages)
{
    Json list = Json::array();
    for (const Listed &p : packages) {
        Json item = Json::object();
        set_text(item, "repo", p.repo.c_str());
        set_text(item, "name", p.name.c_str());
        set_text(item, "version", p.version.c_str());
        list.push_back(std::move(item));
    }
    return Json{{"packages", std::move(list)}};
}

} // namespace zvquery
