// JSON documents of zvquery, written with nlohmann-json.
//
// The texts in it are written as answer_texts.h says.
#pragma once

#include <string>

#include "answer_texts.h"
#include "zarvane.h"

namespace zvquery {

// {"name": ..., "version": ...} of each dependency or conflict; null when
// the package has no such list.
Json dep_list(const zv_dep *deps);

// The manifest fields of a package: repo, name, version, description,
// maintainer, copyright, depends, conflicts.
Json manifest_object(const zv_pkg &pkg);

// Writes the document on standard output, then a newline.
void print_json(const Json &document);

} // namespace zvquery
