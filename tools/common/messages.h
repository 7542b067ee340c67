// What each library result code means to a user, as the tail of a
// message that names the package or istore concerned. The start of a
// transaction has its text beside start_transaction (istore_lock.h).
#pragma once

#include <cstdint>

namespace zvtools {

const char *install_result_text(int result);  // zv_install_pkg
const char *remove_result_text(int result);   // zv_remove_pkg
const char *commit_result_text(int result);   // zv_commit_transaction
const char *backup_result_text(int result);   // zv_backup_istore

// Says that a change is committed while its links are incomplete, and
// what repairs them.
void report_links_incomplete(int scope, uint32_t uid);

} // namespace zvtools
