// The texts of zvquery's answers that come from an istore.
#include "answer_texts.h"

#include "base/utf8.h"

#include "base/line_safe.h"

namespace zvquery {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0.
std::size_t sequence_length(const std::string &text, std::size_t i)
{
    return zv::utf8_sequence_length(text.data() + i, text.size() - i);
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
