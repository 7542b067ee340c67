#include "store_backup.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "cli.h"
#include "istore.h"
#include "istore_lock.h"
#include "messages.h"
#include "progress_line.h"
#include "tool_output.h"
#include "unnamed_file.h"
#include "base/path_buffer.h"
#include "domain/results.h"
#include "zarvane.h"

namespace zvtools {

namespace {

// Creates OUTFILE for the backup, readable by root alone, unnamed until
// the backup is complete. Root must not write through whatever stands
// there already: a link a user planted there could point at any file, and
// an existing file would keep its mode, so nothing that exists is reused.
bool create_backup_file(const std::string &where, const char *out_path, UnnamedFile &out)
{
    int error = out.create(out_path, 0600);
    if (error == EEXIST)
        print_error("Cannot back up %s: %s exists already; give a new file name", where.c_str(),
                    out_path);
    else if (error != 0)
        print_error("Cannot back up %s into %s: %s (%s)", where.c_str(), out_path,
                    backup_result_text(2), std::strerror(error));
    return error == 0;
}

} // namespace

int backup_istore(int scope, uint32_t uid, const char *out_path, bool verbose,
                  const std::function<bool()> &present, const std::function<int()> &missing)
{
    const std::string where = istore_label(scope, uid);
    const char *in = where.c_str();
    IstoreLock lock;
    int locked = lock.take(scope, uid);
    if (locked != zv::kTxnOk) {
        print_error("Cannot back up %s: %s", in, start_result_text(locked));
        return kExitFailure;
    }
    if (!present())
        return missing();
    UnnamedFile out;
    if (!create_backup_file(where, out_path, out))
        return kExitFailure;
    if (verbose)
        print_info("Writing %s into %s", in, out_path);
    // The writer reopens the file created above through its descriptor,
    // never through the name.
    zv::Path through_fd;
    through_fd.format("/proc/self/fd/%d", out.fd());
    int result;
    {
        std::string what = "Backing up ";
        what += where;
        LibraryProgress progress(what, !verbose);
        result = scope == ZV_SCOPE_SYS
                     ? zv_backup_system(through_fd.c_str())
                     : zv_backup_istore(through_fd.c_str(), zv_usr.path, std::to_string(uid).c_str());
    }
    if (result != zv::kBackupOk) {
        print_error("Cannot back up %s into %s: %s", in, out_path, backup_result_text(result));
        return kExitFailure;
    }
    if (int error = out.publish(); error != 0) {
        if (error == EEXIST)
            print_error("Cannot back up %s: %s was created meanwhile; give a new file name", in,
                        out_path);
        else
            print_error("Cannot back up %s into %s: %s (%s)", in, out_path, backup_result_text(6),
                        std::strerror(error));
        return kExitFailure;
    }
    print_success("Backed up %s into %s", in, out_path);
    return kExitOk;
}

} // namespace zvtools
