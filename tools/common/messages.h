// What each library result code means to a user, as the tail of a
// message that names the package or istore concerned.
#pragma once

#include <cstdint>

namespace zvtools {

// zv_commit_transaction: the change is made, the links tree is not whole.
inline constexpr int kCommittedLinksIncomplete = 9;

const char *install_result_text(int result);  // zv_install_pkg
const char *remove_result_text(int result);   // zv_remove_pkg
const char *stage_result_text(int result);    // zv_init_stage_context, zv_begin_transaction
const char *commit_result_text(int result);   // zv_commit_transaction
const char *backup_result_text(int result);   // zv_backup_istore

// Says that a change is committed while its links are incomplete, and
// what repairs them.
void report_links_incomplete(int scope, uint32_t uid);

} // namespace zvtools
