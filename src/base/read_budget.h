// How much root reads of the trees one user controls in one command.
//
// A user owns the tops of their istore's trees and may plant anything
// there: files of any apparent size (a sparse file costs them nothing),
// directories by the hundred thousand, records and index files. Root's
// walks and readers of a user's istore take what they read from one
// budget, so that nothing planted there makes a command of root's take
// unbounded time: past it, the walk stops and the istore counts as
// unreadable for that command.
#pragma once

#include <cstdint>
#include <limits>

namespace zv {

class ReadBudget {
public:
    // The budget of one user istore in one command. A record holds about
    // 150 bytes a payload file, so 64 MiB of records is some 400,000
    // installed files. A real user istore has a few thousand packages at
    // most, and a package takes seven entries (the names of its package
    // directory, its record and its version listed, and its record opened,
    // in the reading of the installed set; the first three again in the
    // file-conflict walk), so 100,000 entries are more than 14,000
    // packages. No real istore comes near either; a planted one is stopped
    // within a fraction of a second.
    static constexpr std::uint64_t kUserBytes = 64u << 20;
    static constexpr std::uint64_t kUserEntries = 100000;

    enum class Spent {
        No,
        Bytes,   // a file would have taken it past its bytes
        Entries, // a walk would have taken it past its entries
    };

    constexpr ReadBudget(std::uint64_t bytes, std::uint64_t entries)
        : bytes_left_(bytes), entries_left_(entries)
    {
    }
    static constexpr ReadBudget user_istore() { return ReadBudget(kUserBytes, kUserEntries); }
    // For what root owns: the system istore.
    static constexpr ReadBudget unlimited()
    {
        return ReadBudget(std::numeric_limits<std::uint64_t>::max(),
                          std::numeric_limits<std::uint64_t>::max());
    }

    // Takes one entry (a name a walk looks at, a file it opens); false,
    // and spent from then on, when none is left.
    bool take_entry()
    {
        if (spent_ != Spent::No)
            return false;
        if (entries_left_ == 0) {
            spent_ = Spent::Entries;
            return false;
        }
        --entries_left_;
        return true;
    }

    // Takes `bytes` whole before they are read; false, taking nothing and
    // spent from then on, when fewer are left.
    bool take_bytes(std::uint64_t bytes)
    {
        if (spent_ != Spent::No)
            return false;
        if (bytes > bytes_left_) {
            spent_ = Spent::Bytes;
            return false;
        }
        bytes_left_ -= bytes;
        return true;
    }

    std::uint64_t bytes_left() const { return spent_ == Spent::No ? bytes_left_ : 0; }
    bool spent() const { return spent_ != Spent::No; }
    Spent what_ran_out() const { return spent_; }

private:
    std::uint64_t bytes_left_;
    std::uint64_t entries_left_;
    Spent spent_ = Spent::No;
};

} // namespace zv
