#include "messages.h"

#include "tool_output.h"
#include "zarvane.h"
#include "domain/results.h"

namespace zvtools {

const char *install_result_text(int result)
{
    switch (result) {
    case zv::kInstallOk: return "installed";
    case zv::kInstallNotStarted: return "the archive cannot be opened";
    case zv::kInstallNoManifest: return "the archive holds no usable manifest";
    case zv::kInstallStoreFailed: return "writing the package into the store failed";
    case zv::kInstallIndexFailed: return "the index could not be updated";
    case zv::kInstallAlreadyThere: return "this version is already installed";
    }
    return "installation failed for an unknown reason";
}

const char *remove_result_text(int result)
{
    switch (result) {
    case zv::kRemoveOk: return "removed";
    case zv::kRemoveNotInstalled: return "it is not installed";
    case zv::kRemoveDirFailed: return "its directory in the store could not be deleted";
    case zv::kRemoveIndexFailed: return "the index could not be rebuilt";
    }
    return "removal failed for an unknown reason";
}

const char *commit_result_text(int result)
{
    switch (result) {
    case zv::kTxnOk: return "committed";
    case zv::kTxnCommitFailed:
        return "the stage could not be put in place, so the live istore was left as it was";
    case zv::kTxnBadContext: return "no transaction was held";
    case zv::kTxnOtherFs: return "the stage lies on another file system than /zarvane";
    case zv::kTxnCommittedLinksIncomplete: return "committed, but the links tree is incomplete";
    }
    return "the commit failed for an unknown reason";
}

void report_links_incomplete(int scope, uint32_t uid)
{
    if (scope == ZV_SCOPE_SYS)
        print_error("The change to the system istore is committed, but its links are "
                    "incomplete; running zvsys again repairs them once space is free");
    else
        print_error("The change to the istore of uid %u is committed, but its links are "
                    "incomplete; 'zvstore -s %u' repairs them once space is free", uid, uid);
}

const char *backup_result_text(int result)
{
    switch (result) {
    case zv::kBackupOk: return "written";
    case zv::kBackupNoWriter: return "no archive writer could be made";
    case zv::kBackupCannotOpen: return "the backup file could not be opened for writing";
    case zv::kBackupIndexFailed: return "the index could not be written into the backup";
    case zv::kBackupStoreFailed: return "the store could not be written into the backup";
    case zv::kBackupLinksFailed: return "the links tree could not be written into the backup";
    case zv::kBackupCloseFailed: return "the backup could not be finished";
    }
    return "the backup failed for an unknown reason";
}

} // namespace zvtools
