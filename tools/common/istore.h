// Facts about istores that the tools check before they call the library.
#pragma once

#include <cstdint>
#include <string>

#include "domain/result_texts.h"
#include "zarvane.h"

namespace zvtools {

// "the istore of uid 1000" or "the system istore".
using zv::istore_label;

// False when the calling process lacks the rights to change /zarvane
// (it then needs root, for example through sudo). A missing /zarvane
// counts as writable here: the istore checks report that.
bool may_write_zarvane();

// Widens each way in to the istores (/zarvane, its scopes and their index,
// store and links parents) that is root's and narrower than 0755 to 0755,
// as an istore made by an earlier version has them, so that users can
// reach their own trees and the system istore. Says so for each one when
// `verbose`. Only root's directories are changed, and none through a link.
void widen_ways_in(bool verbose);

// Makes the directories that zv_init_user creates a user istore in
// (/zarvane, /zarvane/usr and its index, store and links) where missing;
// false after a "Cannot create PATH" message.
bool prepare_user_skeleton();

// Makes what the library expects of the system istore where missing:
// /zarvane and /zarvane/sys, the three trees, and a first index with its
// `current` link so that installation can rebuild it. False after a
// "Cannot ..." message.
bool prepare_system_istore();

// True when the user's index and store directories exist.
bool user_istore_exists(uint32_t uid);

// True when a commit of the user's istore was interrupted and left its
// old directory (/zarvane/usr/old/<uid>), which may hold the live trees
// until the next transaction puts them back.
bool user_commit_interrupted(uint32_t uid);

} // namespace zvtools
