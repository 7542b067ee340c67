// The command line shared by zvpkg and zvsys: -h, -v, one of -f/-u/-x
// with its packages, and (zvpkg only) -V and the long options.
#pragma once

#include "engine.h"

namespace zvtools {

struct OperationCommand {
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool has_operation = false;
    Operation op = Operation::Merge;
    char **operands = nullptr;
    int count = 0;
};

// Parses argv. Returns -1 when the command line is usable, otherwise the
// exit status of the usage error already printed.
int parse_operation_command(const char *tool, bool long_options, int argc, char **argv,
                            OperationCommand &command);

} // namespace zvtools
