// Making durable only what a change wrote: the data of its new files and
// every directory whose entries it changed, in place of a flush of the
// whole file system, whose cost grows with whatever else waits to be
// written there.
//
// Two ways reach the same durability. Where one journal keeps every
// metadata change of the file system in the order made (ext4 with a
// journal, XFS), a change of metadata is never durable without every
// change made before it: only the files' data, which is written apart
// from that order, has to be written and waited for, and the next flush
// of any kind (the commit's own, when it takes its marker away) carries
// the entries along. Elsewhere every member is fsynced. Members are
// opened without following a link; a link is durable through its
// directory. Where nothing survives a power loss (tmpfs, ramfs) there is
// nothing to make durable, and no flush is made at all.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace zv::txn {

enum class FlushWay { Volatile, EachMember, OrderedJournal };

// The way for the file system that holds the open file `fd`: volatile
// where it lives in memory only, the ordered journal where it is known to
// keep all its metadata in one journal, else each member (also when the
// file system cannot be told).
FlushWay flush_way_of(int fd);
// flush_way_of for the directory at `path`; each member when it cannot
// be opened.
FlushWay flush_way_of_dir(const char *path);

class FlushSet {
public:
    explicit FlushSet(FlushWay way) : way_(way) {}
    FlushSet(const FlushSet &) = delete;
    FlushSet &operator=(const FlushSet &) = delete;

    // The regular files that path_below would take for the paths `rels`
    // below `root`, counted without opening them; the count stops once it
    // passes `limit`.
    static unsigned long count_files(int root, const std::vector<std::string> &rels,
                                     unsigned long limit);

    // The set is made durable by one flush of the whole file system that
    // holds the open file `fd`, in place of its members': none are opened
    // from here on.
    void whole_fs(int fd);

    // The directory open at `dir` (not taken), whose entries changed.
    void dir(int dir);
    // The directory `name` of the open directory `parent`, whose entries
    // changed; nothing there is nothing to flush.
    void dir_at(int parent, const char *name);
    // Whatever stands at `name` in `parent`, whole: a directory with every
    // directory and regular file below it (walked without recursion and
    // without following links), a regular file alone. Nothing there is
    // nothing to flush.
    void tree_at(int parent, const char *name);
    // What stands at the path `rel` below the open directory `root`
    // (tree_at), and the directory that holds it, whose entry changed.
    // Missing components are nothing to flush.
    void path_below(int root, const std::string &rel);

    // Whether any member was opened (an empty set needs no flush).
    bool empty() const { return !members_; }

    // Makes every member durable, or with FlushWay::OrderedJournal as
    // durable as every change made before the next flush: waits for the
    // data of every file, and fsyncs every member but where the journal
    // orders them (a directory is then not even opened). With
    // FlushWay::Volatile members are neither opened nor flushed. False
    // when a member could not be opened or flushed.
    bool finish();

private:
    struct Open {
        UniqueFd fd;
        bool file;
    };
    // Whether members are no longer opened: none ever need to be, the
    // whole file system is flushed in their place, or a count is done.
    bool passing() const { return way_ == FlushWay::Volatile || whole_ || over_; }
    // Only where each member is fsynced: elsewhere the journal carries a
    // directory's entries in order, or nothing is kept.
    bool dirs_are_members() const { return way_ == FlushWay::EachMember; }
    // The regular file `name` of `dir`: opened and added, or counted.
    void file_at(int dir, const char *name);
    // Starts the writeback of a file's data, so that the writes of all the
    // members overlap, and keeps it open in a bounded window.
    void add(UniqueFd fd, bool file);
    // Ends the oldest open member: waits for its data, or fsyncs it.
    void settle_oldest();

    FlushWay way_;
    std::deque<Open> window_;
    unsigned long members_ = 0;
    // Set when the whole file system is to be flushed: a file on it.
    UniqueFd whole_;
    // Counting (count_files): files are counted, not opened, up to past
    // `limit_`, and then `over_` stops the walks.
    bool counting_ = false;
    unsigned long files_ = 0;
    unsigned long limit_ = 0;
    bool over_ = false;
    bool failed_ = false;
};

} // namespace zv::txn
