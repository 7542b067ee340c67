// What each library result code means to a user (the texts live with
// the library's results, domain/result_texts.h), and the line that says a
// change is committed with its links incomplete.
#pragma once

#include <cstdint>

#include "domain/result_texts.h"

namespace zvtools {

using zv::backup_result_text;
using zv::commit_result_text;
using zv::install_result_text;
using zv::remove_result_text;

// Says that a change is committed while its links are incomplete, and
// what repairs them.
void report_links_incomplete(int scope, uint32_t uid);

} // namespace zvtools
