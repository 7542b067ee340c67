// What each library result code means to a user, as the tail of a
// message that names the package or istore concerned.
#pragma once

namespace zvtools {

const char *install_result_text(int result);  // zv_install_pkg
const char *remove_result_text(int result);   // zv_remove_pkg
const char *stage_result_text(int result);    // zv_init_stage_context, zv_begin_transaction
const char *commit_result_text(int result);   // zv_commit_transaction
const char *backup_result_text(int result);   // zv_backup_istore

} // namespace zvtools
