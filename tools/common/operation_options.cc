/*
 * Turns argv into an OperationCommand in two stages, and prints the matching help lines. The
 * getopt loop only records flags, files and one operation, refusing a second one that differs. The
 * checks after it then run in a fixed order, with the forms that take no package (help, backup,
 * --env, --forget, --orphans, --rollback) returning before the rules that demand one. A result of
 * -1 means go on; anything else is what usage_error returned, with its message printed.
 */
#include "operation_options.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "domain/store_names.h"
#include "cli.h"

namespace zvtools {
namespace {

// getopt values of the options without a short form.
constexpr int kNodeps = 256;
// These values lie above any character code, so they cannot be mistaken for a short option in the
// switch.
constexpr int kDowngrade = 257;
constexpr int kEnv = 258;
constexpr int kRollback = 259;
constexpr int kForget = 260;
constexpr int kOrphans = 261;

// The part after the last "/" of an operand like "REPO/NAME", for the
// hint.
const char *bare_name(const char *operand)
{
    // The result points into the operand itself, so a caller can compare the two pointers to learn
    // whether there was a slash: "core/zlib" gives "zlib", while "zlib" gives back the same
    // pointer.
    const char *slash = std::strrchr(operand, '/');
    return slash ? slash + 1 : operand;
}

} // namespace

// `command` must come in with its default values, since fields are set here but not reset. getopt
// keeps its position in the global optind, which is not rewound either, so a second parse in one
// process would start where the first one ended.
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
        {"dry-run", no_argument, nullptr, 'n'},
        {"nodeps", no_argument, nullptr, kNodeps},
        {"downgrade", no_argument, nullptr, kDowngrade},
        {"env", no_argument, nullptr, kEnv},
        {"rollback", no_argument, nullptr, kRollback},
        {"forget", no_argument, nullptr, kForget},
        {"orphans", no_argument, nullptr, kOrphans},
        {nullptr, 0, nullptr, 0},
    };
    // zvsys has long forms only for the options its library text lacks;
    // --help and --version work as in every tool.
    static const option sys_longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"nodeps", no_argument, nullptr, kNodeps},
        {"downgrade", no_argument, nullptr, kDowngrade},
        {"env", no_argument, nullptr, kEnv},
        {"rollback", no_argument, nullptr, kRollback},
        {"forget", no_argument, nullptr, kForget},
        {nullptr, 0, nullptr, 0},
    };
    // zvsys alone backs its istore up and restores it (-b OUTFILE, -r
    // INFILE).
    const char *shortopts = long_options ? "hvfuxVn" : ":hvfuxnb:r:";
    // Keeps getopt from printing messages of its own, as usage_error words them all. The leading
    // ":" in zvsys's string makes a missing argument come back as ':' instead of '?'; zvpkg's
    // string needs none because its options take no argument.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shortopts, long_options ? longopts : sys_longopts,
                            nullptr)) != -1) {
        // Left unset on purpose: the cases that `break` assign it, and all others continue or
        // return, so the code after the switch sees it only when an operation was given.
        Operation op;
        switch (c) {
        case 'h': command.help = true; continue;
        case 'v': command.version = true; continue;
        case 'V': command.verbose = true; continue;
        case 'n': command.dry_run = true; continue;
        case kNodeps: command.nodeps = true; continue;
        case kDowngrade: command.downgrade = true; continue;
        case kEnv: command.env = true; continue;
        case kForget: command.forget = true; continue;
        case kOrphans: command.orphans = true; continue;
        case 'b': command.backup = optarg; continue;
        case 'r': command.restore = optarg; continue;
        // optopt holds the letter that lacks its argument. Only -b and -r take one, so whatever is
        // not 'b' is 'r'.
        case ':':
            return usage_error(tool, optopt == 'b' ? "option '-b' needs an OUTFILE"
                                                   : "option '-r' needs an INFILE");
        case kRollback: op = Operation::Rollback; break;
        case 'f': op = Operation::Merge; break;
        case 'u': op = Operation::Update; break;
        case 'x': op = Operation::Remove; break;
        default:
            return usage_error(tool, "unknown option '%s'", unknown_option_text(argv, optind, optopt));
        }
        // Repeating the same operation is accepted ("-x -x" counts as one -x). This test must
        // precede the general one below, or "-u --rollback" would get the message about -f, -u and
        // -x.
        if (command.has_operation && command.op != op &&
            (op == Operation::Rollback || command.op == Operation::Rollback))
            return usage_error(tool, "--rollback goes with no other operation");
        if (command.has_operation && command.op != op)
            return usage_error(tool, "only one of -f, -u and -x may be given");
        command.has_operation = true;
        command.op = op;
    }
    // Help and version win over every conflict tested from here on, but not over an error found in
    // the loop. Operands stay null with a count of 0 on this path.
    if (command.help || command.version)
        return -1;
    // verbose and orphans are not tested because zvsys, the only tool with -b and -r, has no
    // option that sets them.
    if (command.backup || command.restore) {
        if ((command.backup && command.restore) || command.has_operation || command.dry_run ||
            command.nodeps || command.downgrade || command.env || command.forget || optind < argc)
            return usage_error(tool, "-b and -r take one file and go with no other option");
        return -1;
    }
    if (command.env) {
        if (command.has_operation || command.dry_run || command.nodeps || command.downgrade ||
            optind < argc)
            return usage_error(tool, "--env takes no operand and goes with no other option");
        return -1;
    }
    if (command.forget) {
        if (command.has_operation || command.dry_run || command.nodeps || command.downgrade ||
            optind < argc)
            return usage_error(tool, "--forget takes no operand and goes with no other option");
        return -1;
    }
    // The operands are a slice of argv, not a copy, so argv must outlive the command. getopt_long
    // has moved the options to the front by now: "zvpkg -x a b" ends with optind 2, which leaves a
    // count of 2.
    command.operands = argv + optind;
    command.count = argc - optind;
    // Has to come before the checks on removals, which would ask for a package name. Once op is
    // rewritten, callers see Orphans and no longer Remove; -n, --nodeps and -V may go along.
    if (command.orphans) {
        if (!command.has_operation || command.op != Operation::Remove)
            return usage_error(tool, "--orphans goes with -x only");
        if (command.count > 0)
            return usage_error(tool, "-x --orphans takes no package ('%s' given)",
                               command.operands[0]);
        if (command.downgrade)
            return usage_error(tool, "--downgrade goes with -u only");
        command.op = Operation::Orphans;
        return -1;
    }
    // Returns before the test for an empty operand list, which a rollback would otherwise fail.
    if (command.has_operation && command.op == Operation::Rollback) {
        if (command.count > 0)
            return usage_error(tool, "--rollback takes no package ('%s' given)",
                               command.operands[0]);
        if (command.nodeps || command.downgrade)
            return usage_error(tool, "--rollback goes with -n and -V only");
        return -1;
    }
    // op defaults to Merge, so has_operation alone tells whether -f was really given; without this
    // test a bare package name would be taken for a merge.
    if (!command.has_operation) {
        if (command.count > 0)
            return usage_error(tool, "no operation given for '%s' (use -f, -u or -x)",
                               command.operands[0]);
        return usage_error(tool, "no operation given (use -f, -u or -x)");
    }
    // Names are checked before any work starts, so one bad operand refuses the whole command line.
    // For "core/zlib" the bare part differs from the operand and is usable, so the message can
    // suggest "zlib"; where the bare part is no help, the plain message follows.
    if (command.op == Operation::Remove) {
        for (int i = 0; i < command.count; ++i) {
            const char *name = command.operands[i];
            const char *bare = bare_name(name);
            if (!zv::single_component(name) && bare != name && zv::single_component(bare))
                return usage_error(tool, "'%s' is not a package name: -x takes bare names, such "
                                         "as '%s' (removed from every repository that holds it)",
                                   name, bare);
            if (!zv::single_component(name))
                return usage_error(tool, "'%s' is not a package name", name);
            // Compares with the earlier operands only, which is enough to find each pair: in "a b
            // a" the third name meets the first.
            for (int j = 0; j < i; ++j)
                if (std::strcmp(command.operands[j], name) == 0)
                    return usage_error(tool, "the package %s is named twice", name);
        }
    }
    // Orphans and Rollback have returned above, so the operation is Merge, Update or Remove here
    // and the last branch can stand for -x.
    if (command.count == 0) {
        const char *flag = command.op == Operation::Merge    ? "-f"
                           : command.op == Operation::Update ? "-u"
                                                             : "-x";
        return usage_error(tool, "option '%s' needs at least one package", flag);
    }
    // Catches -f and -x with packages; --orphans and --rollback refused --downgrade in their own
    // blocks.
    if (command.downgrade && command.op != Operation::Update)
        return usage_error(tool, "--downgrade goes with -u only");
    return -1;
}

// The texts are shared so that both tools describe an option in the same words; only the column
// layout differs.
void print_operation_help_lines(bool long_options)
{
    static const char *const lines[][2] = {
        {"{-n --dry-run}", "Show what would be done and change nothing"},
        {"{--nodeps}", "Go on despite unmet dependencies and dependents"},
        {"{--downgrade}", "Let -u install an older version"},
        {"{--env}", "Print shell lines that put what is merged on PATH"},
        {"{--rollback}", "Undo the last change (with -n: show what it would do)"},
        {"{--forget}", "Drop what --rollback needs (the last change's old files)"},
    };
    // The padded form starts every description in the same column: "{--nodeps}" has 10 characters
    // and gets 15 blanks, plus the one in the format.
    for (const auto &line : lines) {
        if (long_options)
            std::printf("%-25s %s\n", line[0], line[1]);
        else
            std::printf("%s\t%s\n", line[0], line[1]);
    }
    // Kept out of the table because zvsys does not accept --orphans.
    if (long_options)
        std::printf("%-25s %s\n", "{-x --orphans}",
                    "Remove the dependencies that nothing merged needs any more");
}

} // namespace zvtools
