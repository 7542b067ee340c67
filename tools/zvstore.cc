// zvstore: creates, syncs, backs up and deletes user istores. Root only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "guarded_main.h"
#include "cli.h"
#include "engine.h"
#include "istore.h"
#include "istore_lock.h"
#include "messages.h"
#include "progress_line.h"
#include "tool_output.h"
#include "restore_sweep.h"
#include "store_backup.h"
#include "store_restore.h"
#include "unnamed_file.h"
#include "base/help_line.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "domain/layout.h"
#include "domain/results.h"
#include "zarvane.h"

using namespace zvtools;

namespace {

// Carries out one operation per run on the istore of one uid. parse_args settles the action, the
// uid and the file operand without touching an istore; run then checks for root and the uid range,
// clears what an interrupted restore left, and dispatches. The order in run matters: creating and
// restoring branch off before the check that the istore exists, as they are the operations that
// start without one. The helpers print their own errors and return an exit status, which run
// passes on unchanged.
constexpr const char *kTool = "zvstore";

// None means that no operation was seen yet; parse_args uses it to detect both a second operation
// and a missing one, and never lets it through to run.
enum class Action { None, New, Sync, Backup, Delete, Restore, Forget };

// getopt's value of --forget, which has no short form.
constexpr int kForget = 256;

// The lines for the options that the library's help text does not list.
void print_own_help_lines()
{
    zv::print_help_option("{-r --restore} UID INFILE",
                          "Restore UID's istore from a backup made by -b (UID must have none)");
    zv::print_help_option("{--forget} UID",
                          "Drop what a rollback of UID's last change needs (its old files)");
}

// Returns the failure status itself, so that a caller can report and leave in one statement.
int report_missing(uint32_t uid)
{
    print_error("The istore of uid %u does not exist; create it with 'zvstore -n %u'", uid,
                uid);
    return kExitFailure;
}

int create_istore(uint32_t uid, bool verbose)
{
    if (!prepare_user_skeleton())
        return kExitFailure;
    // An existing istore is refused before zv_init_user is called, so -n never reinitializes one
    // that is in use.
    if (user_istore_exists(uid)) {
        print_error("The istore of uid %u exists already", uid);
        return kExitFailure;
    }
    if (verbose)
        print_info("Creating the istore of uid %u", uid);
    int result = zv_init_user(uid, verbose);
    if (result != 0) {
        print_error("Cannot create the istore of uid %u", uid);
        return kExitFailure;
    }
    print_success("Created the istore of uid %u", uid);
    return kExitOk;
}

int sync_istore(uint32_t uid, bool verbose)
{
    if (verbose)
        print_info("Rebuilding the index and the links of uid %u from its store", uid);
    zv_context stage{};
    // Zero is a valid descriptor, so the zeroed context alone would look as if it held a lock.
    // With -1, the failure path below can tell whether there is a transaction to abort.
    stage.lock_fd = -1;
    // A sync is for trees changed by hand: the stage mirrors them whole
    // and the commit relinks the whole store.
    (void)zv_drop_spare(ZV_SCOPE_USR, uid);
    int started = start_transaction(&stage, ZV_SCOPE_USR, uid);
    if (started != zv::kTxnOk) {
        print_error("Cannot sync the istore of uid %u: %s", uid, start_result_text(started));
        // A start can fail with or without the lock taken; the abort is for the case where a lock
        // descriptor was stored in the stage.
        if (stage.lock_fd >= 0)
            zv_abort_transaction(&stage);
        return kExitFailure;
    }
    // Asked again after the start, because run also lets an istore through whose trees an
    // interrupted commit had moved away. Only now, with those put back, does a missing istore
    // really count as missing. The transaction is open here, so this exit and the later failures
    // must abort it.
    if (!user_istore_exists(uid)) {
        zv_abort_transaction(&stage);
        return report_missing(uid);
    }
    if (zv_rebuild_index(&stage) != 0) {
        print_error("Cannot sync the istore of uid %u: the index could not be rebuilt", uid);
        zv_abort_transaction(&stage);
        return kExitFailure;
    }
    int committed = zv_commit_transaction(&stage);
    // Here the commit itself has taken place and only the links are incomplete, so the stage is
    // not aborted. The run still exits with failure, so that a script notices.
    if (committed == zv::kTxnCommittedLinksIncomplete) {
        report_links_incomplete(ZV_SCOPE_USR, uid);
        return kExitFailure;
    }
    if (committed != zv::kTxnOk) {
        print_error("Cannot sync the istore of uid %u: %s", uid,
                    commit_result_text(committed));
        zv_abort_transaction(&stage);
        return kExitFailure;
    }
    print_success("Synced the index and the links of uid %u with its store", uid);
    return kExitOk;
}

int delete_istore(uint32_t uid, bool verbose)
{
    // The lock is taken before the istore is looked up, so that the answer still holds when the
    // deletion starts.
    IstoreLock lock;
    int locked = lock.take(ZV_SCOPE_USR, uid);
    if (locked != zv::kTxnOk) {
        print_error("Cannot delete the istore of uid %u: %s", uid, start_result_text(locked));
        return kExitFailure;
    }
    // Covers an istore that went away between the check in run and the moment the lock was taken.
    if (!user_istore_exists(uid))
        return report_missing(uid);
    // zv_delete_user prints its own success line.
    if (zv_delete_user(uid, verbose) != 0) {
        print_error("The istore of uid %u was not deleted completely", uid);
        return kExitFailure;
    }
    return kExitOk;
}

// What the command line asks for.
struct Settings {
    // Stays None until an operation option is read.
    Action action = Action::None;
    // Holds a parsed uid only; whether it is high enough for a user istore is checked in run.
    uint32_t uid = 0;
    const char *out_path = nullptr; // -b's OUTFILE, or -r's INFILE
    bool verbose = false;
};

// Fills `settings` from the command line. Returns an exit status when
// the run ends here (help, version, a usage error), nothing otherwise.
std::optional<int> parse_args(int argc, char **argv, Settings &settings)
{
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"sync", required_argument, nullptr, 's'},
        {"new", required_argument, nullptr, 'n'},
        {"backup", required_argument, nullptr, 'b'},
        {"delete", required_argument, nullptr, 'x'},
        {"restore", required_argument, nullptr, 'r'},
        {"verbose", no_argument, nullptr, 'V'},
        {"forget", required_argument, nullptr, kForget},
        {nullptr, 0, nullptr, 0},
    };
    bool help = false, version = false;
    const char *uid_text = nullptr;
    opterr = 0;
    int c;
    // The leading ":" makes getopt return ':' for a missing argument, apart from '?' for an
    // unknown option, so the two get different messages.
    while ((c = getopt_long(argc, argv, ":hvs:n:b:x:r:V", longopts, nullptr)) != -1) {
        // Help, version and verbose use continue and skip the code after the switch; only an
        // operation breaks out of it with `next` set. So -V may be combined with an operation,
        // while a second operation is refused, even the same one twice.
        Action next = Action::None;
        switch (c) {
        case 'h': help = true; continue;
        case 'v': version = true; continue;
        case 'V': settings.verbose = true; continue;
        case 's': next = Action::Sync; break;
        case 'n': next = Action::New; break;
        case 'b': next = Action::Backup; break;
        case 'x': next = Action::Delete; break;
        case 'r': next = Action::Restore; break;
        case kForget: next = Action::Forget; break;
        case ':': return usage_error(kTool, "option '%s' needs a UID", argv[optind - 1]);
        default:
            return usage_error(kTool, "unknown option '%s'", unknown_option_text(argv, optind, optopt));
        }
        // Tested before the general case, because the message there lists only the operations with
        // a short option.
        if (settings.action != Action::None &&
            (next == Action::Forget || settings.action == Action::Forget))
            return usage_error(kTool, "--forget goes with no other operation");
        if (settings.action != Action::None)
            return usage_error(kTool, "only one of -s, -n, -b, -x and -r may be given");
        settings.action = next;
        uid_text = optarg;
    }
    // Reached only after all options were read, so a usage error found among them wins over -h.
    // Help then wins over version, and both work without root.
    if (help) {
        lg_zvstore_help(argc, argv);
        print_own_help_lines();
        return kExitOk;
    }
    if (version) {
        print_version(kTool);
        return kExitOk;
    }
    if (settings.action == Action::None)
        return usage_error(kTool, "no operation given (use -n, -s, -b, -x or -r)");
    // In "zvstore -b 1000 OUT EXTRA", argc is 5 and optind is 3, so there are 2 operands. OUT
    // becomes out_path, 1 is left over, and argv[5 - 1] names EXTRA in the error.
    int operands = argc - optind;
    if (settings.action == Action::Backup || settings.action == Action::Restore) {
        if (operands == 0)
            return usage_error(kTool, settings.action == Action::Backup
                                          ? "option '-b' needs a UID and an OUTFILE"
                                          : "option '-r' needs a UID and an INFILE");
        settings.out_path = argv[optind];
        --operands;
    }
    if (operands > 0)
        return usage_error(kTool, "unexpected operand '%s'", argv[argc - operands]);
    // uid_text cannot be null here: an action was given, and each operation option requires an
    // argument.
    std::optional<uint32_t> uid = parse_uid(uid_text);
    if (!uid)
        return usage_error(kTool, "'%s' %s", uid_text, uid_refusal(uid_text));
    settings.uid = *uid;
    return std::nullopt;
}

int run(const Settings &settings)
{
    const uint32_t uid = settings.uid;
    // Comes after the parsing, so help and usage errors are shown to any user, but before anything
    // on disk is changed.
    if (!running_as_root()) {
        print_error("zvstore manages the istores of all users and must be run as root");
        return kExitFailure;
    }
    if (uid < kFirstUserUid) {
        print_error("uid %u cannot have a user istore (user istores start at uid %u); the system "
                    "istore is managed with zvsys",
                    uid, kFirstUserUid);
        return kExitFailure;
    }
    widen_ways_in(settings.verbose);
    // A restore sweeps under its own lock; every other operation first
    // clears what a restore cut short left, so that it finds the istore
    // absent or whole.
    if (settings.action != Action::Restore && !sweep_restores(uid, settings.verbose))
        return kExitFailure;
    // Must come before the existence check below, which would turn down the very uid that -n is
    // for.
    if (settings.action == Action::New)
        return create_istore(uid, settings.verbose);
    if (settings.action == Action::Restore)
        return restore_istore(uid, settings.out_path, settings.verbose);
    // An interrupted commit may have moved the trees away for the moment;
    // the transaction each operation starts puts them back.
    if (!user_istore_exists(uid) && !user_commit_interrupted(uid))
        return report_missing(uid);
    // The istore is present here, or an interrupted commit is waiting to be put right. New and
    // Restore have returned already and None was refused while parsing, so the default only gives
    // the function a value on every path.
    switch (settings.action) {
    case Action::Sync: return sync_istore(uid, settings.verbose);
    case Action::Backup:
        // The two callbacks let the shared backup code ask about this uid's istore and report it
        // missing in this tool's words. They capture by reference, which holds because `uid`
        // outlives the call.
        return backup_istore(
            ZV_SCOPE_USR, uid, settings.out_path, settings.verbose,
            [&] { return user_istore_exists(uid); }, [&] { return report_missing(uid); });
    case Action::Delete: return delete_istore(uid, settings.verbose);
    case Action::Forget: return forget_changes(ZV_SCOPE_USR, uid);
    default: return kExitFailure;
    }
}

} // namespace

namespace {

int tool_main(int argc, char **argv)
{
    Settings settings;
    if (std::optional<int> done = parse_args(argc, argv, settings))
        return *done;
    return run(settings);
}

} // namespace

int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
