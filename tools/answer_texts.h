// The texts of zvquery's answers that come from an istore (names,
// versions, paths): as one line of plain output, and as JSON strings.
//
// JSON strings are Unicode; paths and texts of a package are bytes. A text
// that is valid UTF-8 is written as it is. One that is not is written with
// each byte that does not belong to a valid UTF-8 sequence replaced by
// U+FFFD, and beside it the exact bytes as lowercase hex, under the same
// key with "_hex" appended ("path" and "path_hex").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "query.h"

namespace zvquery {

using Json = nlohmann::ordered_json;

bool valid_utf8(const std::string &text);

// Sets object[key] to `text` as above (and object[key + "_hex"] when
// needed); a null text becomes JSON null.
void set_text(Json &object, const std::string &key, const char *text);

// The line of -l and -o for one package, newline included: "repo/name
// version", each text as base/line_safe.h writes it.
std::string listed_line(const Listed &package);

// The document of -l --json: {"packages": [{"repo", "name", "version"}...]}.
Json list_document(const std::vector<Listed> &packages);

} // namespace zvquery
