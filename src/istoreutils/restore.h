// The unpacking of a backup archive, for zv_restore_istore and for the
// checked restore, which reports its progress to a sink of its own.
#pragma once

#include "zarvane.h"

namespace zv {

// zv_restore_istore, reporting to `progress_fn` (may be null) with
// `progress_user` instead of the callback of zv_set_progress. Returns
// the results of zv_restore_istore.
int restore_archive(const char *archive_path, const char *target_dir, const char *target_name,
                    zv_progress_fn progress_fn, void *progress_user);

} // namespace zv
