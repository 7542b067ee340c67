// What a transaction changed, as its commit and abort learn it without
// comparing whole trees: from the stage's record (where the stage came
// from, the package directories its operations touched) and from
// listings of only those package directories in the stage's and the live
// store.
#pragma once

#include <string>
#include <vector>

#include "istoreutils/link_farm.h"
#include "transaction/stage_paths.h"
#include "transaction/stage_record.h"
#include "zarvane.h"

namespace zv::txn {

struct ChangeSet {
    bool recorded = false; // the record was read
    StageStart start;
    StageOps ops;
    // Known: the paths below the store where the stage's and the live
    // store differ (see diff_stores), and the version directories added
    // and removed there, as the relink sees them.
    bool known = false;
    std::vector<std::string> store_paths;
    std::vector<VersionChange> versions;
};

// Reads the record and compares the stage's store with the live one (the
// packages the record names; every package when it says the store was
// rescanned). `change.known` tells whether that worked.
void read_change(const zv_context *stage, const TxnPaths &paths, ChangeSet &change);

// Rebuilds the stage's index when it is due: when the record says so, or
// when there is no record to say it is not. From the index the stage
// began with and the touched packages when the record vouches for that
// index, else from the whole store. `digest` gets the SHA-256 of the
// current index when it is known without reading it again (empty
// otherwise). False when the index could not be written.
bool bring_index_up_to_date(const zv_context *stage, const ChangeSet &change,
                            std::string &digest);

} // namespace zv::txn
