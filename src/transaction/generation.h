// The generation of an istore: what its last committed change replaced,
// kept so that a rollback can put it back. For each store path the change
// changed (REPO, REPO/NAME or REPO/NAME/VERSION, as the commit learnt
// them), whether it stood in the store before the change and, if so, its
// tree as it was, hard-linked: the files of a removed package stay on
// disk while the generation holds them, and keeping them costs what the
// change removed, not the size of the store.
//
// A commit prepares the next generation before its swap, while the live
// store still is the store before the change, and puts it in place of the
// last one once the swap can no longer be undone. It records the roots of
// the trees the change made live (device, inode, birth time, owner), so
// that a rollback can tell that the live istore is still the one the
// generation was kept for: a uid whose istore was deleted and made again
// never gets a former account's packages back.
//
// Both lie in the spare directory, root's 0700.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domain/history.h"
#include "transaction/journal.h"
#include "transaction/stage_paths.h"

struct zv_context;

namespace zv::txn {

struct ChangeSet;

// The generation's own file in its directory, beside the store tree it
// keeps: the only file a commit writes data into there, the rest being
// hard links of the live store's files.
inline constexpr const char *kGenerationRecord = "record";

struct Generation {
    std::uint64_t sequence = 0;
    std::int64_t time = 0;
    std::uint64_t undoes = 0; // the change a rollback undid, or 0
    RootStat made[kTreeCount];
    struct Kept {
        std::string path;  // below the store
        bool stood = false; // it stood there before the change (kept below store/)
    };
    std::vector<Kept> paths;
};

// Reads the generation in place. False when there is none, or it is
// damaged.
bool read_generation(const TxnPaths &paths, Generation &out);

// Prepares the generation of the commit of `stage`: each path of
// `change.store_paths` as the live store holds it now, and the roots of
// the stage's trees. False when it could not be made (nothing of it stays
// then).
bool prepare_generation(const TxnPaths &paths, const zv_context *stage, const ChangeSet &change,
                        const Generation &head);

// Puts the prepared generation in the place of the last one; the last
// one is removed. False when there was none prepared or the exchange
// failed.
bool promote_generation(const TxnPaths &paths);

// Removes a prepared generation that will not be promoted.
void discard_pending_generation(const TxnPaths &paths);

// Records the live trees as the ones the generation in place is for: for
// a commit that changed nothing, whose trees hold the same packages.
bool restamp_generation(const TxnPaths &paths);

// Removes the generation and any prepared one. Returns 0, or -1 when
// something stays.
int drop_generations(int scope, uint32_t uid);
int drop_generations_at(const TxnPaths &paths);

// Drops the generations of an istore for good, as --forget asks: the
// history's "kept" line goes first, so that it never names what is gone.
int forget_generations(int scope, uint32_t uid);

// Whether the live trees are the ones the generation's change made.
bool generation_is_live(const TxnPaths &paths, const Generation &generation);

// What the generation in place keeps, as the history's "kept" line says
// it: the regular files below its kept store and their bytes, and the
// index tree its change made live. False when there is no generation or
// its store cannot be walked.
bool kept_summary(const TxnPaths &paths, history::Kept &out);

// The directory that holds the kept trees: generation's "store".
Path kept_store(const TxnPaths &paths);

// The package directories ("repo", "name") that the generation's paths
// are in or hold, as the kept store and the store open at `store_fd`
// have them: the packages of a whole repository, the package of a
// version directory or of a record.
std::vector<std::pair<std::string, std::string>> generation_packages(const TxnPaths &paths,
                                                                     const Generation &generation,
                                                                     int store_fd);

// Puts the generation back into the stage `stage`: every path as it was
// before the generation's change (removed where it did not stand), noted
// in the stage's record as the packages it touches, with the index left
// to the commit and the rollback of the generation's change. False on
// the first failure; the stage is then to be thrown away.
bool apply_generation(const zv_context *stage, const TxnPaths &paths,
                      const Generation &generation);

} // namespace zv::txn
