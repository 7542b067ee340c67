// The holds of an istore: the packages a committed rollback took back,
// each at the version it brought, which upgrades leave where they are.
// They lie in one file beside the istore's lock file ("<uid>.holds",
// "sys.holds"), in the lock directory that only root may reach, so that
// no user can read, forge or drop the holds of any istore, their own
// included. One line "REPO/NAME VERSION" a hold, names escaped as the
// journal escapes them; the file is replaced whole, never edited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::txn {

struct Hold {
    std::string repo;
    std::string name;
    std::string version; // as a manifest writes it
};

// No istore has a tenth of this: some 10,000 holds.
inline constexpr std::size_t kMaxHoldsBytes = 1 << 20;

enum class HoldsRead {
    Ok,      // read; a missing file holds nothing
    Denied,  // this process may not reach the file (it is not root)
    Damaged, // no regular file, larger than kMaxHoldsBytes, or a line that is no hold
};

// Reads the holds file at `path` into `out`, in its order.
HoldsRead read_holds(const char *path, std::vector<Hold> &out);

// Replaces the holds file at `path` by one of `holds`, durably, or removes
// it when there are none. False when it cannot be written (or would be
// larger than the reader takes); the file is then as it was.
bool write_holds(const char *path, const std::vector<Hold> &holds);

// Removes the holds of the istore, for an istore made, deleted or
// restored outside a change. Returns 0, or -1 when the file stays.
int drop_holds(int scope, uint32_t uid);

} // namespace zv::txn
