// zvpkg: merges, updates and removes packages in the istore of the
// calling user, all packages of one command line in one transaction.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "guarded_main.h"
#include "cli.h"
#include "engine.h"
#include "istore.h"
#include "tool_output.h"
#include "operation_options.h"
#include "restore_sweep.h"
#include "shell_env.h"
#include "zvd_handoff.h"
#include "zarvane.h"

using namespace zvtools;

namespace {
constexpr const char *kTool = "zvpkg";
}

namespace {

int tool_main(int argc, char **argv)
{
    OperationCommand command;
    int status = parse_operation_command(kTool, true, argc, argv, command);
    if (status >= 0)
        return status;
    if (command.help) {
        lg_zvpkg_help(argc, argv);
        print_operation_help_lines(true);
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

    std::optional<uint32_t> uid = acting_uid();
    if (!uid) {
        // Only SUDO_UID can fail to give a uid.
        const char *sudo_uid = std::getenv("SUDO_UID");
        print_error("SUDO_UID '%s' %s; cannot tell whose istore to change", sudo_uid,
                    uid_refusal(sudo_uid));
        return kExitFailure;
    }
    if (*uid < kFirstUserUid) {
        print_error("uid %u has no user istore (user istores start at uid %u); the system istore "
                    "is managed with zvsys",
                    *uid, kFirstUserUid);
        return kExitFailure;
    }
    // A change by a user without root is zvd's to make, and so is a dry
    // run while zvd is there, so that it reads what root reads (what a
    // rollback keeps is root's); without zvd a dry run only reads, and
    // the user's own istore needs no root for that.
    if (!command.forget && !running_as_root())
        if (std::optional<int> through_zvd = zvpkg_through_zvd(command))
            return *through_zvd;
    if (!command.dry_run && !may_write_zarvane()) {
        print_error("zvpkg needs root to change /zarvane; run it through sudo, for "
                    "example 'sudo zvpkg -f PKG'");
        return kExitFailure;
    }
    // A restore of this istore that a kill cut short is taken back (or
    // finished) first, so that the istore is absent or whole.
    if (running_as_root() && !command.dry_run && !sweep_restores(*uid, command.verbose))
        return kExitFailure;
    if (command.forget)
        return forget_changes(ZV_SCOPE_USR, *uid);
    // A commit cut short between its renames may have moved a tree away:
    // the transaction of this run puts it back.
    if (!user_istore_exists(*uid) && !user_commit_interrupted(*uid)) {
        print_error("The istore of uid %u does not exist; create it with 'zvstore -n %u'",
                    *uid, *uid);
        return kExitFailure;
    }
    if (running_as_root() && !command.dry_run)
        widen_ways_in(command.verbose);
    EngineSettings settings{kTool, ZV_SCOPE_USR, *uid, command.verbose};
    settings.dry_run = command.dry_run;
    settings.nodeps = command.nodeps;
    settings.downgrade = command.downgrade;
    // Root acting for a user reads the user's archives with the user's
    // rights, so that naming a file is no way to read one of root's.
    if (running_as_root())
        settings.open_as = *uid;
    return run_operation(settings, command.op, command.operands, command.count);
}

} // namespace

int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
