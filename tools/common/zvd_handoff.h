// zvpkg's command line handed to zvd when a user without root runs it.
#pragma once

#include <optional>

#include "operation_options.h"

namespace zvtools {

// Opens the command's package files with the user's own rights (a file
// that cannot be opened is said as zvpkg says it, and nothing is sent)
// and runs the command through zvd. Returns the exit status; for a dry
// run, nothing when zvd cannot be reached (a dry run only reads, and is
// then the tool's own to make), before any file is opened.
std::optional<int> zvpkg_through_zvd(const OperationCommand &command);

} // namespace zvtools
