// Command-line plumbing shared by the tools: usage errors, the version
// line, uid operands and the uid a tool acts for.
#pragma once

#include <cstdint>
#include <optional>

#include "base/uid_text.h"
#include "domain/layout.h"

namespace zvtools {

// Exit statuses of every tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

using zv::layout::kFirstUserUid;

// Writes "TOOL: <message>" and "Try 'TOOL --help'." on standard error and
// returns kExitUsage.
int usage_error(const char *tool, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The text of an unrecognised option at argv[optind - 1] after getopt
// returned '?', for the usage error.
const char *unknown_option_text(char **argv, int optind, int optopt);

// The usage error for what getopt returned in place of an option: ':'
// (an option without its operand, when the option string begins with
// ':') or '?' (an unknown option). Returns kExitUsage.
int getopt_error(const char *tool, int c, char **argv);

// Prints "TOOL VERSION" on standard output.
void print_version(const char *tool);

// A uid operand: decimal digits only, at most kLargestUid
// (base/uid_text.h).
using zv::kLargestUid;
using zv::parse_uid;

// Why parse_uid refused `text`, after the quoted text in a message:
// "is not a uid", with the largest uid added when only the size is wrong.
const char *uid_refusal(const char *text);

// The uid whose istore a user-facing tool works on: SUDO_UID when the
// real user is root and it is set, otherwise the real uid. Empty when
// SUDO_UID is set but is not a uid.
std::optional<uint32_t> acting_uid();

// True when the effective user is root.
bool running_as_root();

} // namespace zvtools
