// The history of an istore: one line for each committed change, in the
// file "history" of its index directory, so that the istore's user reads
// it without root. A commit writes the file anew (never in place: the
// stage's index tree shares its files with the live one) with its line
// appended:
//
//   SEQUENCE TIME KIND[:UNDONE] [+PATH...] [-PATH...]
//
// SEQUENCE counts the istore's changes from 1 and orders them (the index
// file names come from the local time and a clock may go back); TIME is
// the commit's time in seconds since the epoch (UTC); KIND is "change",
// or "rollback:N" for the rollback of change N; each +PATH is a store
// path (REPO, REPO/NAME or REPO/NAME/VERSION-DIRECTORY) that the change
// added or replaced, each -PATH one it removed or replaced. The store
// names hold no white space, so a line splits at spaces.
//
// After the lines of the changes, one line may say that the istore still
// keeps what a change replaced, so that it can be rolled back:
//
//   kept SEQUENCE FILES BYTES DEVICE INODE BIRTH_S BIRTH_NS
//
// FILES and BYTES count the regular files kept; DEVICE, INODE and the
// birth time name the index tree that the commit which kept them made
// live. The istore's user cannot read what is kept (it is root's), but
// can tell from that name whether the line still holds: a restore, a
// recovered commit or any later commit makes another index tree live.
// Readers that know no "kept" line pass it over.
//
// The file lies in the user's own directory and is read as data only:
// a line that does not parse is passed over, and the file is read up to
// kMaxBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::history {

inline constexpr const char *kFileName = "history";
// Some 100,000 changes of a few packages each.
inline constexpr std::size_t kMaxBytes = 16u << 20;

struct Entry {
    std::uint64_t sequence = 0;
    std::int64_t time = 0;
    // Zero for a change; the sequence number of the change it undid for
    // a rollback.
    std::uint64_t undoes = 0;
    std::vector<std::string> added;   // store paths the change put in
    std::vector<std::string> removed; // store paths it took out
};

// What the istore keeps of one change for its rollback, as the "kept"
// line says.
struct Kept {
    std::uint64_t sequence = 0; // the change it would undo
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // The index tree made live by the commit that kept it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birth_seconds = 0;
    std::uint32_t birth_nanoseconds = 0;
};

// The "kept" line of `kept`, with its newline.
std::string format_kept_line(const Kept &kept);

// The last "kept" line of `text`. False when there is none that parses.
bool parse_kept(std::string_view text, Kept &out);

// `text` without its "kept" lines.
std::string without_kept(std::string_view text);

// Whether `kept` names the index tree open at `index_fd`: that tree is
// still the one whose commit kept it.
bool kept_is_current(const Kept &kept, int index_fd);

// The line of `entry`, with its newline. Store paths that hold white
// space or control characters (which no store name holds) are left out.
std::string format_line(const Entry &entry);

// One line, without its newline. False when it does not parse.
bool parse_line(std::string_view line, Entry &out);

// Every line of `text` that parses, in file order.
std::vector<Entry> parse(std::string_view text);

// A version directory's store path "REPO/NAME/NAME-X.Y.Z" split into its
// parts. False for any other path.
struct VersionPath {
    std::string repo, name, version;
};
bool split_version_path(const std::string &store_path, VersionPath &out);

// A store path as "REPO/NAME X.Y.Z" when it is a version directory's, as
// it is otherwise.
std::string describe(const std::string &store_path);

// Reads the history file of the index directory open at `dir_fd`: opened
// without following a link or blocking, a regular file only, and of a
// longer file only its last kMaxBytes, from the first line that starts
// in them. Whole lines only: a last line without its newline is left
// out. Empty when there is none.
std::string read_history_at(int dir_fd);

} // namespace zv::history
