// The results of the library's operations, one name for each number the
// header documents, as C++ constants over the public names of
// zarvane_results.h. The library returns them, the tools turn them into
// messages, the tests compare against them.
#pragma once

#include "zarvane_results.h"

namespace zv {

// zv_install_pkg.
inline constexpr int kInstallOk = ZV_INSTALL_OK;
inline constexpr int kInstallNotStarted = ZV_INSTALL_NOT_STARTED;   // no context, or the archive cannot be opened
inline constexpr int kInstallNoManifest = ZV_INSTALL_NO_MANIFEST;   // no usable manifest
inline constexpr int kInstallStoreFailed = ZV_INSTALL_STORE_FAILED;  // writing into the store failed
inline constexpr int kInstallIndexFailed = ZV_INSTALL_INDEX_FAILED;  // the index was not updated
inline constexpr int kInstallAlreadyThere = ZV_INSTALL_ALREADY_THERE; // this version is installed

// zv_remove_pkg.
inline constexpr int kRemoveOk = ZV_REMOVE_OK;
inline constexpr int kRemoveNotInstalled = ZV_REMOVE_NOT_INSTALLED; // nothing touched
inline constexpr int kRemoveDirFailed = ZV_REMOVE_DIR_FAILED;    // the package directory could not be deleted
inline constexpr int kRemoveIndexFailed = ZV_REMOVE_INDEX_FAILED;  // the index rebuild failed

// The transaction family: zv_init_stage_context, zv_begin_transaction,
// zv_commit_transaction, zv_abort_transaction.
inline constexpr int kTxnOk = ZV_TXN_OK;
inline constexpr int kTxnLockBusy = ZV_TXN_LOCK_BUSY;       // the lock is held by another process
inline constexpr int kTxnStageFailed = ZV_TXN_STAGE_FAILED;    // the stage could not be built
inline constexpr int kTxnOwnerFailed = ZV_TXN_OWNER_FAILED;    // the stage could not be given to the owner
inline constexpr int kTxnCommitFailed = ZV_TXN_COMMIT_FAILED;   // the live istore was left as it was
inline constexpr int kTxnBadContext = ZV_TXN_BAD_CONTEXT;     // no context, an unknown scope or no lock held
inline constexpr int kTxnOtherFs = ZV_TXN_OTHER_FS;        // the stage lies on another file system
inline constexpr int kTxnCommittedLinksIncomplete = ZV_TXN_COMMITTED_LINKS_INCOMPLETE; // committed; the links tree is incomplete

// zv_read_record.
inline constexpr int kRecordOk = ZV_RECORD_OK;
inline constexpr int kRecordNotInstalled = ZV_RECORD_NOT_INSTALLED; // a bad argument, or the package is not installed
inline constexpr int kRecordMissing = ZV_RECORD_MISSING;      // installed before records were written
inline constexpr int kRecordUnreadable = ZV_RECORD_UNREADABLE;   // not readable, or malformed

// zv_backup_istore.
inline constexpr int kBackupOk = ZV_BACKUP_OK;
inline constexpr int kBackupNoWriter = ZV_BACKUP_NO_WRITER;
inline constexpr int kBackupCannotOpen = ZV_BACKUP_CANNOT_OPEN;
inline constexpr int kBackupIndexFailed = ZV_BACKUP_INDEX_FAILED;
inline constexpr int kBackupStoreFailed = ZV_BACKUP_STORE_FAILED;
inline constexpr int kBackupLinksFailed = ZV_BACKUP_LINKS_FAILED;
inline constexpr int kBackupCloseFailed = ZV_BACKUP_CLOSE_FAILED;

// zv_restore_istore.
inline constexpr int kRestoreOk = ZV_RESTORE_OK;
inline constexpr int kRestoreCannotOpen = ZV_RESTORE_CANNOT_OPEN;
inline constexpr int kRestoreWriteFailed = ZV_RESTORE_WRITE_FAILED;

} // namespace zv
