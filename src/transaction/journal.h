// The journal of an istore's spare: what the six roots (the three live
// trees and the three spare trees) were when the commit or abort that
// left the spare made it equal to the live trees, so that the next start
// can tell, with six statx calls, that nothing changed them since.
//
// A user can write only the tops of their own three trees (the trees are
// the uid's, everything inside is root's), and every change of a
// directory's entries, owner or mode sets its change time; the spare
// trees are root's alone. So six roots with the device, inode, birth
// time, change time, owner and mode that the journal holds mean six trees
// as they were, but for hand edits by root deep inside them (which must
// be followed by zvstore -s). An inode number alone proves nothing (a file
// system reuses them), and change times come from a clock that moves in
// ticks: a change in the very tick of the recording could keep the time
// recorded. Where the kernel gives every change of an inode whose change
// time was read a later time (multigrain time stamps), the reading itself
// settles that; elsewhere the recording waits until the clock has passed
// every change time it records, and a journal whose change times are not
// before its own time is not trusted.
//
// The journal lives beside the lock file, not in the spare directory, so
// that a transaction that changes nothing leaves the spare as it was,
// byte for byte; only root can reach either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "istoreutils/link_changes.h"
#include "transaction/stage_paths.h"

namespace zv::txn {

struct Stamp {
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;
    auto operator<=>(const Stamp &) const = default;
};

// What statx tells of a tree's root directory.
struct RootStat {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool has_birth = false;
    Stamp birth;
    Stamp change;
    std::uint32_t uid = 0;
    std::uint32_t mode = 0; // type and permission bits
    bool operator==(const RootStat &) const = default;
};

// A root as the journal and the stage record write it: kRootFields
// decimal fields, each after a space.
inline constexpr std::size_t kRootFields = 9;
void append_root_fields(std::string &out, const RootStat &st);
// The root in fields[first ...], which must be the last fields.
bool parse_root_fields(const std::vector<std::string_view> &fields, std::size_t first,
                       RootStat &out);
bool parse_stamp(std::string_view sec, std::string_view nsec, Stamp &out);
// LinkFacts as lines ("exclusive 0|1", then "bare KEY_A KEY_B COUNT" for
// each bare directory), and one such line read back into `links`.
void append_links_lines(std::string &out, const LinkFacts &links);
bool parse_links_line(const std::vector<std::string_view> &fields, LinkFacts &links);

// The root directory at `path`, not followed when a link. False when it
// cannot be examined or is no directory.
bool stat_root(const char *path, RootStat &out);

// The clock the kernel stamps changes with, read now.
Stamp coarse_now();

// Whether `change`, a change time read at the time `now` was read or
// later, stands for "nothing changed since": it lies before `now`, and it
// is not a whole millisecond (the mark of a file system whose time stamps
// are coarser than the clock, where a later change could keep it).
bool settled_before(const Stamp &change, const Stamp &now);

// Whether the file system under /zarvane gives a later change time to
// every change of an inode whose change time was read, however soon after
// the reading (a kernel with multigrain time stamps): then a reading
// stands for "nothing changed since" at once. Found once per process, by
// two changes of the lock directory within one tick of the clock.
bool change_times_move();

// Reads the roots at `paths` (count of them) at a moment from which any
// change shows in their change times: at once where change_times_move()
// (`fine` set), else when every change time read is settled before the
// clock, waiting a few ticks at most; `at` gets the clock then. False
// when no such moment came (a file system with coarse time stamps) or a
// root cannot be examined.
bool stat_settled(const Path *paths, int count, RootStat *out, Stamp &at, bool &fine);

struct Journal {
    Stamp time;              // the moment the roots were read
    bool fine_times = false; // read where change times always move
    // The kernel's boot id when it was written: what a power loss leaves
    // on disk is no state this journal vouches for, so a journal of an
    // earlier boot is not trusted, and none of it need reach the disk
    // first.
    std::string boot;
    RootStat live[kTreeCount];
    RootStat spare[kTreeCount];
    // SHA-256 of the live `current` index file, whose lines are the store's
    // packages; empty when not known.
    std::string index_digest;
    LinkFacts links;
    // SHA-256 of the installed-set file that describes the live store
    // (see installed_set_file.h); empty when there is none to trust.
    std::string installed_digest;
};

// Reads and checks the journal file (its own digest included). False when
// it is missing, damaged or of another format.
bool read_journal(const char *path, Journal &out);

// Writes the journal file in place of any other, durably. False when it
// could not be written (nothing stays behind then).
bool write_journal(const char *path, const Journal &journal);

// Fills journal.time, .live and .spare from the trees at `paths`, as
// stat_settled reads them.
bool record_roots(const TxnPaths &paths, Journal &journal);

// The boot id of the running kernel ("" when it cannot be read).
std::string boot_id();

// Whether the six roots are what the journal recorded, and its record
// is one to trust (written since the kernel booted; read where change
// times always move, or every change time settled before its time).
bool roots_as_recorded(const TxnPaths &paths, const Journal &journal);

} // namespace zv::txn
