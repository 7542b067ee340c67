// The front end of zvpkg, zvsys and zvget over the change layer
// (zarvane_change.h): every package of a command line goes into one change
// handle, which judges them together and commits them in one transaction;
// if any of them is refused or fails, the istore does not change. Here the
// operands are opened and the handle's problems, steps and progress
// printed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zvtools {

// Rollback: the istore's last committed change is undone (no operand).
enum class Operation { Merge, Update, Remove, Rollback };

struct EngineSettings {
    const char *tool;  // the tool's name (no message names it any more)
    int scope;         // ZV_SCOPE_USR or ZV_SCOPE_SYS
    uint32_t uid;      // the user's uid; owner of index files (0 for the system)
    bool verbose;      // the steps, as "[i]" lines, instead of the progress line
    // The user whose rights archives are opened with, when the tool runs
    // as root for somebody else; empty to open them with the tool's own.
    std::optional<uint32_t> open_as = std::nullopt;
    // Plan from the live istore and print it; change nothing, take no lock.
    bool dry_run = false;
    // Unmet dependencies and dependents warn instead of refusing.
    bool nodeps = false;
    // An update may go to an older version.
    bool downgrade = false;
};

// Runs the operation on every operand (archive paths for Merge and
// Update, package names for Remove). The whole command line is planned
// first and judged by every rule (file conflicts, dependencies and
// dependents, versions); any refusal changes nothing. Returns the tool's
// exit status: 0 when everything was committed (or, for a dry run, would
// be), 1 when nothing changed or the links of a committed change are
// incomplete.
int run_operation(const EngineSettings &settings, Operation op, char **operands, int count);

// One operand with its own operation, for a transaction that merges some
// packages and updates others (zvget). A package already open (a verified
// download) comes as `fd`, which stays the caller's; `operand` then only
// names it in messages, and no path is opened.
struct Operand {
    Operation op;
    const char *operand;
    int fd = -1;
};
int run_operations(const EngineSettings &settings, const std::vector<Operand> &operands);

// A program that runs changes for somebody else (zvd for a client) may
// have to abort one that has not begun to commit: the gate is asked just
// before each commit, and a change it refuses is closed (aborted) and
// gives exit status 1 without another word. Once it lets a change
// through, the change completes. None by default.
using CommitGate = bool (*)();
void set_commit_gate(CommitGate gate);

// zvpkg --forget, zvsys --forget: drops what a rollback of the istore's
// last change needs, under the istore's lock. Returns the exit status.
int forget_changes(int scope, uint32_t uid);

} // namespace zvtools
