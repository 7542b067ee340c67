// JSON documents of zvquery, written with nlohmann-json.
//
// JSON strings are Unicode; paths and texts of a package are bytes. A text
// that is valid UTF-8 is written as it is. One that is not is written with
// each byte that does not belong to a valid UTF-8 sequence replaced by
// U+FFFD, and beside it the exact bytes as lowercase hex, under the same
// key with "_hex" appended ("path" and "path_hex").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "zarvane.h"

namespace zvquery {

using Json = nlohmann::ordered_json;

bool valid_utf8(const std::string &text);

// Sets object[key] to `text` as above (and object[key + "_hex"] when
// needed); a null text becomes JSON null.
void set_text(Json &object, const std::string &key, const char *text);

// {"name": ..., "version": ...} of each dependency or conflict; null when
// the package has no such list.
Json dep_list(const zv_dep *deps);

// The manifest fields of a package: repo, name, version, description,
// maintainer, copyright, depends, conflicts.
Json manifest_object(const zv_pkg &pkg);

// Writes the document on standard output, then a newline.
void print_json(const Json &document);

} // namespace zvquery
