#include "messages.h"

#include "zarvane.h"

namespace zvtools {

const char *install_result_text(int result)
{
    switch (result) {
    case 0: return "installed";
    case 1: return "the archive cannot be opened";
    case 2: return "the archive holds no usable manifest";
    case 3: return "writing the package into the store failed";
    case 4: return "the index could not be updated";
    case 5: return "this version is already installed";
    }
    return "installation failed for an unknown reason";
}

const char *remove_result_text(int result)
{
    switch (result) {
    case 0: return "removed";
    case 1: return "it is not installed";
    case 2: return "its directory in the store could not be deleted";
    case 3: return "the index could not be rebuilt";
    }
    return "removal failed for an unknown reason";
}

const char *stage_result_text(int result)
{
    switch (result) {
    case 0: return "the transaction started";
    case 1: return "another operation is in progress on this istore";
    case 2: return "the stage could not be built";
    case 3: return "the stage could not be given to the istore's owner";
    case 7: return "the istore was not named correctly";
    }
    return "the transaction could not be started";
}

const char *commit_result_text(int result)
{
    switch (result) {
    case 0: return "committed";
    case 4: return "the stage could not be put in place, so the live istore was left as it was";
    case 7: return "no transaction was held";
    case 8: return "the stage lies on another file system than /zarvane";
    case kCommittedLinksIncomplete: return "committed, but the links tree is incomplete";
    }
    return "the commit failed for an unknown reason";
}

void report_links_incomplete(int scope, uint32_t uid)
{
    if (scope == ZV_SCOPE_SYS)
        lg_printf(LG_ERROR, "The change to the system istore is committed, but its links are "
                            "incomplete; running zvsys again repairs them once space is free");
    else
        lg_printf(LG_ERROR, "The change to the istore of uid %u is committed, but its links are "
                            "incomplete; 'zvstore -s %u' repairs them once space is free", uid, uid);
}

const char *backup_result_text(int result)
{
    switch (result) {
    case 0: return "written";
    case 1: return "no archive writer could be made";
    case 2: return "the backup file could not be opened for writing";
    case 3: return "the index could not be written into the backup";
    case 4: return "the store could not be written into the backup";
    case 5: return "the links tree could not be written into the backup";
    case 6: return "the backup could not be finished";
    }
    return "the backup failed for an unknown reason";
}

} // namespace zvtools
