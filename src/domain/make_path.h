// Directory chains below the fixed root: whatever a chain makes on its way
// to the istores ("/zarvane", its scopes, their tree parents) gets the
// ways' mode, never the mode of the directory asked for.
#pragma once

#include <sys/types.h>

// Creates every directory along `path` (its first 4095 characters) with
// `mode`, given exactly; a way in to the istores that is made on the way
// gets the ways' mode instead, and the top of a user's tree is given to
// the user with kPrivateMode, as zv_init_user makes it. An entry already there, of any kind, is
// accepted and left as it is.
// Returns 0, or -1 at the first creation failing other than with EEXIST
// (errno tells why).
int make_path(const char *path, mode_t mode);

// Opens `path` with `flags`; when it is missing, makes its chain with
// make_path and `mode` first. Returns the descriptor or -1 with errno.
int open_or_make_path(const char *path, int flags, mode_t mode);
