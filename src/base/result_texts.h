// What the library's results mean to a user, and how an istore is named,
// for the messages of the change layer and the tools alike: each text is
// the tail of a message that names the package or istore concerned.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

// "the istore of uid 1000" or "the system istore".
std::string istore_label(int scope, uint32_t uid);

const char *install_result_text(int result);  // zv_install_pkg
const char *remove_result_text(int result);   // zv_remove_pkg
const char *commit_result_text(int result);   // zv_commit_transaction
const char *backup_result_text(int result);   // zv_backup_istore

// That a change is committed while its links are incomplete, and what
// repairs them.
std::string links_incomplete_text(int scope, uint32_t uid);

} // namespace zv
