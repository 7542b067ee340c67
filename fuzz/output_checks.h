// Checks that the fuzz targets of the readers share: a refusal is one
// clean line, and a text a reader accepts survives the tools' outputs, the
// JSON of zvquery (written and read back with nlohmann-json, through its
// own set_text) and a plain line with "\xHH" escapes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "answer_texts.h"

namespace zvfuzz {

[[noreturn]] inline void finding(const char *what, std::string_view detail = {})
{
    std::fprintf(stderr, "zarvane fuzz: %s", what);
    if (!detail.empty()) {
        std::fputs(": ", stderr);
        for (unsigned char c : detail.substr(0, 200)) {
            if (c < 0x20 || c >= 0x7F || c == '\\')
                std::fprintf(stderr, "\\x%02x", c);
            else
                std::fputc(c, stderr);
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

inline bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A refusal: a message of one line, which a front end prints as it is.
// It holds no control character either, unless it quotes a line of a
// local file that the user or root wrote (the configuration).
inline void check_refusal(const std::string &error, bool quotes_local_file = false)
{
    if (error.empty() || error.find('\n') != std::string::npos ||
        (!quotes_local_file && has_control(error)))
        finding("a refusal without a clean one-line message", error);
}

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A document of zvquery's as its JSON text, read back by nlohmann-json.
inline nlohmann::json written_and_read(const zvquery::Json &document)
{
    std::string dumped;
    try {
        // Strict: a text that set_text left invalid would throw here.
        dumped = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception &e) {
        finding("zvquery's JSON is not valid UTF-8", e.what());
    }
    nlohmann::json back = nlohmann::json::parse(dumped, nullptr, false);
    if (back.is_discarded())
        finding("zvquery's JSON does not parse", dumped);
    return back;
}

// The bytes that object[key] of zvquery's JSON stands for: the string
// itself, or its "_hex" twin when the bytes are no UTF-8.
inline std::string json_bytes(const nlohmann::json &object, const std::string &key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        finding("zvquery's JSON lacks a text", key);
    if (!object.contains(key + "_hex"))
        return object[key].get<std::string>();
    const nlohmann::json &hex = object[key + "_hex"];
    if (!hex.is_string() || hex.get<std::string>().size() % 2 != 0)
        finding("zvquery's JSON gives a _hex text that is not hex", key);
    std::string bytes;
    const std::string digits = hex.get<std::string>();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0)
            finding("zvquery's JSON gives a _hex text that is not hex", digits);
        bytes += static_cast<char>(hi * 16 + lo);
    }
    if (zvquery::valid_utf8(bytes))
        finding("zvquery's JSON gives a _hex text for valid UTF-8", bytes);
    return bytes;
}

// `bytes` as zvquery writes it in a JSON document parses back, and gives
// the same bytes.
inline void check_json_text(const std::string &bytes)
{
    zvquery::Json object = zvquery::Json::object();
    zvquery::set_text(object, "text", bytes.c_str());
    if (json_bytes(written_and_read(object), "text") != bytes)
        finding("zvquery's JSON of a text decodes to other bytes", bytes);
}

// A plain line of zvquery's: one newline, at its end, no other control
// character, and its "\xHH" escapes give back `raw` (a backslash is
// always escaped, so every one of them starts an escape).
inline void check_plain_line(const std::string &line, const std::string &raw)
{
    if (line.empty() || line.back() != '\n' ||
        has_control(std::string_view(line).substr(0, line.size() - 1)))
        finding("a plain answer is not one clean line", line);
    std::string decoded;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != '\\') {
            decoded += line[i];
            continue;
        }
        if (i + 3 >= line.size() - 1 || line[i + 1] != 'x' || hex_digit(line[i + 2]) < 0 ||
            hex_digit(line[i + 3]) < 0)
            finding("a plain answer holds a backslash that starts no escape", line);
        decoded += static_cast<char>(hex_digit(line[i + 2]) * 16 + hex_digit(line[i + 3]));
        i += 3;
    }
    if (decoded != raw)
        finding("a plain answer decodes to other bytes", line);
}

} // namespace zvfuzz
