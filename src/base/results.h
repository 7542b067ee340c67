// The results of the library's operations, one name for each number the
// header documents. The library returns them, the tools turn them into
// messages, the tests compare against them.
#pragma once

namespace zv {

// zv_install_pkg.
inline constexpr int kInstallOk = 0;
inline constexpr int kInstallNotStarted = 1;   // no context, or the archive cannot be opened
inline constexpr int kInstallNoManifest = 2;   // no usable manifest
inline constexpr int kInstallStoreFailed = 3;  // writing into the store failed
inline constexpr int kInstallIndexFailed = 4;  // the index was not updated
inline constexpr int kInstallAlreadyThere = 5; // this version is installed

// zv_remove_pkg.
inline constexpr int kRemoveOk = 0;
inline constexpr int kRemoveNotInstalled = 1; // nothing touched
inline constexpr int kRemoveDirFailed = 2;    // the package directory could not be deleted
inline constexpr int kRemoveIndexFailed = 3;  // the index rebuild failed

// The transaction family: zv_init_stage_context, zv_begin_transaction,
// zv_commit_transaction, zv_abort_transaction.
inline constexpr int kTxnOk = 0;
inline constexpr int kTxnLockBusy = 1;       // the lock is held by another process
inline constexpr int kTxnStageFailed = 2;    // the stage could not be built
inline constexpr int kTxnOwnerFailed = 3;    // the stage could not be given to the owner
inline constexpr int kTxnCommitFailed = 4;   // the live istore was left as it was
inline constexpr int kTxnBadContext = 7;     // no context, an unknown scope or no lock held
inline constexpr int kTxnOtherFs = 8;        // the stage lies on another file system
inline constexpr int kTxnCommittedLinksIncomplete = 9; // committed; the links tree is incomplete

// zv_read_record.
inline constexpr int kRecordOk = 0;
inline constexpr int kRecordNotInstalled = 1; // a bad argument, or the package is not installed
inline constexpr int kRecordMissing = 2;      // installed before records were written
inline constexpr int kRecordUnreadable = 3;   // not readable, or malformed

// zv_backup_istore.
inline constexpr int kBackupOk = 0;
inline constexpr int kBackupNoWriter = 1;
inline constexpr int kBackupCannotOpen = 2;
inline constexpr int kBackupIndexFailed = 3;
inline constexpr int kBackupStoreFailed = 4;
inline constexpr int kBackupLinksFailed = 5;
inline constexpr int kBackupCloseFailed = 6;

// zv_restore_istore.
inline constexpr int kRestoreOk = 0;
inline constexpr int kRestoreCannotOpen = 1;
inline constexpr int kRestoreWriteFailed = 2;

} // namespace zv
