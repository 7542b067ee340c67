// What the library's results mean to a user, and how an istore is named,
// for the messages of the change layer and the tools alike: each text is
// the tail of a message that names the package or istore concerned.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

// "the istore of uid 1000" or "the system istore".
std::string istore_label(int scope, uint32_t uid);

// The result of a transaction start that failed before the library was
// asked: the lock directory (/zarvane/usr/lock) could not be made, which
// zv_init_stage_context could not tell apart from a stage or a recovery
// that fails. Every start that says why it failed makes that directory
// first (layout::make_lock_dir).
inline constexpr int kLockDirFailed = -1;

// What a failed start means (kLockDirFailed, or a result of
// zv_init_stage_context or zv_lock_live_context), for "Cannot ...: <text>".
const char *start_result_text(int result);

const char *install_result_text(int result);  // zv_install_pkg
const char *remove_result_text(int result);   // zv_remove_pkg
const char *commit_result_text(int result);   // zv_commit_transaction
const char *backup_result_text(int result);   // zv_backup_istore

// That a change is committed while its links are incomplete, and what
// repairs them.
std::string links_incomplete_text(int scope, uint32_t uid);

} // namespace zv
