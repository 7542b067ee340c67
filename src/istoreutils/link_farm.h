// Linking of one version directory into the links tree of a context.
#pragma once

#include "zarvane.h"

// Links every regular file below `version_dir` (a version directory of the
// context's store; its path is the links' target prefix, so it must be
// absolute) at its mapped path in ctx->links, owned by ctx->uid. An
// existing file or link at a link path is replaced; directories of the
// links tree are made 0700 and keep the process's owner. Symbolic links in
// the version directory are neither linked nor entered. At most 4096
// directories wait to be walked at any time; further ones are reproduced
// empty. A version directory that cannot be opened links nothing.
// Error policy: go on past everything but a failing link creation.
// Returns 0, or -1 when a symbolic link could not be created (or memory
// ran out); what was linked before stays.
int zv_link_pkg(const zv_context *ctx, const char *version_dir);
