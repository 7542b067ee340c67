// The command line shared by zvpkg and zvsys: -h, -v, one of -f/-u/-x
// with its packages or --rollback, -n/--dry-run, --nodeps and
// --downgrade, --env and --forget alone, -x --orphans (zvpkg), -b and -r
// (zvsys) alone,
// and (zvpkg only) -V and the long forms of the other options.
#pragma once

#include "engine.h"

namespace zvtools {

struct OperationCommand {
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool dry_run = false;
    bool nodeps = false;
    bool downgrade = false;
    bool env = false;  // --env: print the shell lines, nothing else
    bool forget = false; // --forget: drop what a rollback would need
    bool orphans = false; // -x --orphans (zvpkg): op becomes Operation::Orphans
    const char *backup = nullptr;  // -b OUTFILE (zvsys): back the istore up, nothing else
    const char *restore = nullptr; // -r INFILE (zvsys): restore it, nothing else
    bool has_operation = false;
    Operation op = Operation::Merge;
    char **operands = nullptr;
    int count = 0;
};

// Parses argv. Returns -1 when the command line is usable, otherwise the
// exit status of the usage error already printed.
int parse_operation_command(const char *tool, bool long_options, int argc, char **argv,
                            OperationCommand &command);

// The help lines of the options that the library's help text does not
// list, in the column layout of the tool's text (`long_options`: zvpkg's
// padded column, otherwise zvsys's tab).
void print_operation_help_lines(bool long_options);

} // namespace zvtools
