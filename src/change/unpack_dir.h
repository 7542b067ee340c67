// The private directory where a change unpacks the payloads of the
// packages it is given, while it reads them, so that the commit moves
// each version directory into the stage by one rename instead of reading
// the archive again. It lies beside the stage, on the stage's file system
// ("<stage>.unpack-XXXXXX": /zarvane/usr/stage/1000.unpack-XXXXXX,
// /zarvane/sys/stage.unpack-XXXXXX), is root's with mode 0700, and is
// unique to one change: made before any lock is taken, it is told apart
// from the directory of a change under way by a flock that its change
// holds for as long as the directory is there, so that what a killed
// process left is found and removed by the next start of a transaction
// on the istore (sweep_unpack_dirs) and a live change's never is.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "istoreutils/install.h"

namespace zv::change {

class UnpackDir {
public:
    UnpackDir() = default;
    // Removes the directory with all it holds.
    ~UnpackDir();
    UnpackDir(const UnpackDir &) = delete;
    UnpackDir &operator=(const UnpackDir &) = delete;

    // Makes the directory of a change of the istore of `scope` and
    // `uid`. False with errno when it cannot be had, the stage's parent
    // missing included (nothing is left then).
    bool make(int scope, uint32_t uid);

    // A new empty directory in it for one version's payload, mode 0755 as
    // a version directory's: its entry in `out.name` and a descriptor of
    // the private directory in `out.dir`. False with errno.
    bool add_version(PreparedPayload &out);

private:
    UniqueFd parent_;
    UniqueFd dir_; // holds the flock
    std::string name_;
    unsigned next_ = 0;
};

// One version unpacked in a change's private directory: what is left of
// it there (all of it, unless the commit moved it) goes with its owner.
struct UnpackedVersion {
    PreparedPayload payload;
    UnpackedVersion() = default;
    UnpackedVersion(const UnpackedVersion &) = delete;
    UnpackedVersion &operator=(const UnpackedVersion &) = delete;
    ~UnpackedVersion();
};

// Removes every private directory of the istore of `scope` and `uid`
// whose change is gone (no process holds its flock). Error policy: go on
// past every failure; nothing is reported.
void sweep_unpack_dirs(int scope, uint32_t uid);

} // namespace zv::change
