// Messages of the repository tools: errors and warnings on standard
// error as "TOOL: text", results on standard output.
#pragma once

namespace zvrepo {

// The tool name put before every message; set once by main.
void set_tool_name(const char *name);
const char *tool_name();

void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace zvrepo
