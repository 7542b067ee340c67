// Messages of the repository tools: errors and warnings through the
// tools' one printer (tool_output.h), on standard error.
#pragma once

namespace zvrepo {

// The tool name put before every message; set once by main.
void set_tool_name(const char *name);
const char *tool_name();

void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace zvrepo
