// zvsys: merges, updates and removes packages in the system istore, backs
// it up and restores it. Root only. The first use prepares the system
// istore.
#include <cstdio>
#include <unistd.h>

#include "guarded_main.h"
#include "cli.h"
#include "engine.h"
#include "istore.h"
#include "tool_output.h"
#include "operation_options.h"
#include "shell_env.h"
#include "store_backup.h"
#include "store_restore.h"
#include "zarvane.h"

using namespace zvtools;

namespace {

constexpr const char *kTool = "zvsys";

// The lines for what the library's help text does not list, in its form
// (option, a tab, the description).
void print_own_help_lines()
{
    std::printf("{--help}\tThe same as -h\n{--version}\tThe same as -v\n");
    std::printf("{-b} OUTFILE\tBack up the system istore into OUTFILE\n");
    std::printf("{-r} INFILE\tReplace the system istore with the backup INFILE\n");
}

} // namespace

namespace {

int tool_main(int argc, char **argv)
{
    OperationCommand command;
    int status = parse_operation_command(kTool, false, argc, argv, command);
    if (status >= 0)
        return status;
    if (command.help) {
        lg_zvsys_help(argc, argv);
        print_own_help_lines();
        print_operation_help_lines(false);
        return kExitOk;
    }
    if (command.version) {
        print_version(kTool);
        return kExitOk;
    }
    // The caller's own istore and the system's, by the real uid: needs no
    // root and never follows SUDO_UID.
    if (command.env) {
        std::fputs(shell_env_lines(::getuid()).c_str(), stdout);
        return kExitOk;
    }
    if (!running_as_root()) {
        print_error("zvsys changes the system istore and must be run as root");
        return kExitFailure;
    }
    if (command.forget)
        return forget_changes(ZV_SCOPE_SYS, 0);
    if (command.backup)
        return backup_istore(
            ZV_SCOPE_SYS, 0, command.backup, false,
            [] { return zv_sys_istore_exists(INDEX) && zv_sys_istore_exists(STORE); },
            [] {
                print_error("There is no system istore to back up");
                return kExitFailure;
            });
    if (command.restore)
        return restore_system(command.restore, false);
    // A dry run plans against the system istore as it stands, also when
    // there is none yet, and prepares nothing.
    if (!command.dry_run) {
        if (!prepare_system_istore())
            return kExitFailure;
        widen_ways_in(false);
    }
    EngineSettings settings{kTool, ZV_SCOPE_SYS, 0, false};
    settings.dry_run = command.dry_run;
    settings.nodeps = command.nodeps;
    settings.downgrade = command.downgrade;
    return run_operation(settings, command.op, command.operands, command.count);
}

} // namespace

int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
