#include "operation_options.h"

#include <getopt.h>

#include "cli.h"

namespace zvtools {

int parse_operation_command(const char *tool, bool long_options, int argc, char **argv,
                            OperationCommand &command)
{
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"merge", no_argument, nullptr, 'f'},
        {"update", no_argument, nullptr, 'u'},
        {"remove", no_argument, nullptr, 'x'},
        {"verbose", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    static const option no_longopts[] = {{nullptr, 0, nullptr, 0}};
    const char *shortopts = long_options ? "hvfuxV" : "hvfux";
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shortopts, long_options ? longopts : no_longopts,
                            nullptr)) != -1) {
        Operation op;
        switch (c) {
        case 'h': command.help = true; continue;
        case 'v': command.version = true; continue;
        case 'V': command.verbose = true; continue;
        case 'f': op = Operation::Merge; break;
        case 'u': op = Operation::Update; break;
        case 'x': op = Operation::Remove; break;
        default:
            return usage_error(tool, "unknown option '%s'", unknown_option_text(argv, optind, optopt));
        }
        if (command.has_operation && command.op != op)
            return usage_error(tool, "only one of -f, -u and -x may be given");
        command.has_operation = true;
        command.op = op;
    }
    if (command.help || command.version)
        return -1;
    command.operands = argv + optind;
    command.count = argc - optind;
    if (!command.has_operation) {
        if (command.count > 0)
            return usage_error(tool, "no operation given for '%s' (use -f, -u or -x)",
                               command.operands[0]);
        return usage_error(tool, "no operation given (use -f, -u or -x)");
    }
    if (command.count == 0) {
        const char *flag = command.op == Operation::Merge    ? "-f"
                           : command.op == Operation::Update ? "-u"
                                                             : "-x";
        return usage_error(tool, "option '%s' needs at least one package", flag);
    }
    return -1;
}

} // namespace zvtools
