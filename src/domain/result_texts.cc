/*
 * Turns an istore's scope and uid, and the numeric results of starting, installing, removing,
 * committing and backing up, into wording for messages. The functions taking a result return
 * pointers to static text, which the caller must not free; the other two build a new string from
 * scope and uid. Numbers without a case get a general failure text, so null is never returned.
 */
#include "domain/result_texts.h"

#include "domain/layout.h"
#include "domain/results.h"
#include "zarvane.h"

namespace zv {

std::string istore_label(int scope, uint32_t uid)
{
    // The uid plays no part for the system scope; any other scope value is named by its uid.
    if (scope == ZV_SCOPE_SYS)
        return "the system istore";
    return "the istore of uid " + std::to_string(uid);
}

const char *start_result_text(int result)
{
    // Static because the returned c_str() must outlive the call; a local string would leave the
    // caller with a dangling pointer. It is built on the first call, whatever the result.
    static const std::string no_lock_dir =
        std::string("the lock directory ") + layout::kLockDir + " cannot be created";
    switch (result) {
    case kLockDirFailed: return no_lock_dir.c_str();
    case kTxnOk: return "the transaction started";
    case kTxnLockBusy: return "another operation is in progress on this istore";
    case kTxnStageFailed:
        return "the stage could not be built, or a commit that was interrupted could not be "
               "recovered";
    case kTxnOwnerFailed: return "the stage could not be given to the istore's owner";
    case kTxnBadContext: return "the istore was not named correctly";
    }
    // Commit-only results such as kTxnOtherFs also end here, since a start has no text for them.
    return "the transaction could not be started";
}

const char *install_result_text(int result)
{
    switch (result) {
    case kInstallOk: return "installed";
    case kInstallNotStarted: return "the archive cannot be opened";
    case kInstallNoManifest: return "the archive holds no usable manifest";
    case kInstallStoreFailed: return "writing the package into the store failed";
    case kInstallIndexFailed: return "the index could not be updated";
    case kInstallAlreadyThere: return "this version is already installed";
    }
    return "installation failed for an unknown reason";
}

const char *remove_result_text(int result)
{
    switch (result) {
    case kRemoveOk: return "removed";
    case kRemoveNotInstalled: return "it is not installed";
    case kRemoveDirFailed: return "its directory in the store could not be deleted";
    case kRemoveIndexFailed: return "the index could not be rebuilt";
    }
    return "removal failed for an unknown reason";
}

const char *commit_result_text(int result)
{
    // Shares the kTxn numbers with start_result_text but words them for a commit: kTxnOk is
    // "committed" here and "the transaction started" there, so a result must go to the function
    // for the call that gave it.
    switch (result) {
    case kTxnOk: return "committed";
    case kTxnCommitFailed:
        return "the stage could not be put in place, so the live istore was left as it was";
    case kTxnBadContext: return "no transaction was held";
    case kTxnOtherFs: return "the stage lies on another file system than /zarvane";
    // Not a failure text: the change is in place and only the links lag behind.
    case kTxnCommittedLinksIncomplete: return "committed, but the links tree is incomplete";
    }
    return "the commit failed for an unknown reason";
}

const char *backup_result_text(int result)
{
    switch (result) {
    case kBackupOk: return "written";
    case kBackupNoWriter: return "no archive writer could be made";
    case kBackupCannotOpen: return "the backup file could not be opened for writing";
    case kBackupIndexFailed: return "the index could not be written into the backup";
    case kBackupStoreFailed: return "the store could not be written into the backup";
    case kBackupLinksFailed: return "the links tree could not be written into the backup";
    case kBackupCloseFailed: return "the backup could not be finished";
    }
    return "the backup failed for an unknown reason";
}

std::string links_incomplete_text(int scope, uint32_t uid)
{
    if (scope == ZV_SCOPE_SYS)
        return "The change to the system istore is committed, but its links are incomplete; "
               "running zvsys again repairs them once space is free";
    // Used twice, so that the istore named and the repair command agree: uid 1000 gives "the
    // istore of uid 1000" and 'zvstore -s 1000'.
    const std::string id = std::to_string(uid);
    return "The change to the istore of uid " + id +
           " is committed, but its links are incomplete; 'zvstore -s " + id +
           "' repairs them once space is free";
}

} // namespace zv
