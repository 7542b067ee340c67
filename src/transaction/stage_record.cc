/*
 * Keeps what is known of a stage in a text file that grows by appended lines: a magic line, the
 * facts of the start, the line "begun", then one note for each thing done to the stage.
 * create_record makes the empty file, begin_record adds the start in one piece, append_note adds
 * the notes and read_record parses it all back. Appending does not create the file, so once the
 * record is unlinked, later appends fail instead of starting a new one. Writer and reader share
 * the field order, so a change to one needs the same change in the other.
 */
#include "transaction/stage_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "transaction/text_fields.h"

namespace zv::txn {

namespace {

constexpr std::string_view kMagic = "zarvane-stage 1";
constexpr std::string_view kBegun = "begun";
constexpr std::size_t kRecordLimit = 64u << 20;

// Sockets, pipes and devices all become 'o'. The letters are written into the "top" lines too, so
// changing one changes the record's format.
char type_letter(mode_t type)
{
    switch (type) {
    case S_IFDIR: return 'd';
    case S_IFREG: return 'f';
    case S_IFLNK: return 'l';
    default: return 'o';
    }
}

// Gives -1 for a name that is no tree; callers must test for it before they index or shift with
// the result.
int tree_of(std::string_view name)
{
    for (int t = 0; t < kTreeCount; ++t)
        if (name == kTreeNames[t])
            return t;
    return -1;
}

bool append_line(const char *path, std::string_view text)
{
    UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | kOpenBaseFlags));
    // Whole or not at all: a note cut short would read as another.
    return fd && write_whole_once(fd.get(), text.data(), text.size());
}

} // namespace

bool list_top(const char *dir, TopListing &out)
{
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    return fd && list_top_at(fd.get(), out);
}

bool list_top_at(int dirfd, TopListing &out)
{
    out.clear();
    // Opening "." gives a descriptor with a read position of its own, which a dup would share. The
    // caller's `dirfd` thus keeps its position and stays open when the stream closes.
    DirStream listing(UniqueFd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | kOpenBaseFlags)));
    if (!listing)
        return false;
    for_each_entry(listing, Hidden::Keep, [&](const dirent &entry) {
        out.push_back(TopEntry{entry.d_name, type_letter(entry_type_nofollow(listing.fd(), entry)),
                               entry.d_ino});
        return true;
    });
    // The system returns entries in no fixed order, while listings are compared position by
    // position, so equal directories must give equal sequences.
    std::sort(out.begin(), out.end(),
              [](const TopEntry &a, const TopEntry &b) { return a.name < b.name; });
    return true;
}

bool create_record(const char *path)
{
    (void)::unlink(path);
    // O_EXCL makes a file that appears after the unlink an error, so the record always starts
    // empty. The descriptor closes on return; later writers open the path again.
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenBaseFlags, 0600));
    return static_cast<bool>(fd);
}

bool begin_record(const char *path, const StageStart &start)
{
    // The whole start is built in memory and appended at once, with "begun" last, so read_record
    // does not take a part of it for a begun record.
    std::string text(kMagic);
    text += start.origin == Origin::Spare ? "\norigin spare\n" : "\norigin mirror\n";
    // An empty digest is written as "-", which read_record turns back into an empty string.
    text += "index " + (start.index_digest.empty() ? std::string("-") : start.index_digest) + '\n';
    text += "installed " +
            (start.installed_digest.empty() ? std::string("-") : start.installed_digest) + '\n';
    append_links_lines(text, start.links);
    for (int t = 0; t < kTreeCount; ++t) {
        text += "live ";
        text += kTreeNames[t];
        append_root_fields(text, start.live[t]);
        text += '\n';
        // A directory "repo" with inode 131 in the index tree gives "top index d 131 repo", the
        // five fields read_record asks for.
        for (const TopEntry &e : start.tops[t]) {
            text += "top ";
            text += kTreeNames[t];
            text += ' ';
            text += e.type;
            text += ' ' + std::to_string(e.ino) + ' ';
            append_escaped(text, e.name);
            text += '\n';
        }
    }
    text += "stagelinks";
    append_root_fields(text, start.stage_links);
    text += '\n';
    text += kBegun;
    text += '\n';
    return append_line(path, text);
}

bool append_note(const char *path, std::string_view line)
{
    // Without the heap for the short notes: the index rebuild that makes
    // some of them allocates nothing.
    char buf[256];
    // Strictly less, to leave a byte for the newline: 255 characters just fit, 256 take the path
    // below. The line itself must hold no newline, or it would read back as two notes.
    if (line.size() < sizeof buf) {
        std::memcpy(buf, line.data(), line.size());
        buf[line.size()] = '\n';
        return append_line(path, std::string_view(buf, line.size() + 1));
    }
    std::string text(line);
    text += '\n';
    return append_line(path, text);
}

std::string installed_next_note(const std::string &digest, bool unchanged)
{
    return (unchanged ? "installed-same " : "installed-next ") + digest;
}

std::string rollback_note(std::uint64_t sequence)
{
    return "rollback " + std::to_string(sequence);
}

std::string touched_note(const char *repo, const char *name)
{
    // Both names are escaped because a space separates them: a raw space in one would change the
    // field count, and read_record would refuse the line.
    std::string line = "touched ";
    append_escaped(line, repo);
    line += ' ';
    append_escaped(line, name);
    return line;
}

bool read_record(const char *path, StageStart &start, StageOps &ops)
{
    std::string text;
    if (!read_small_file(path, kRecordLimit, text))
        return false;
    // Both results are cleared once the file is read, so nothing from an earlier use mixes in.
    // After a false return they may be partly filled and must not be used.
    start = StageStart{};
    ops = StageOps{};
    // The part decides which lines are allowed: first the magic line, then start lines up to
    // "begun", then notes. A line that fits none of its part's forms makes the record damaged.
    enum { Magic, Start, Notes } part = Magic;
    unsigned live_seen = 0;
    bool stage_links_seen = false;
    bool ok = for_each_line(text, [&](std::string_view line) {
        if (part == Magic)
            return (part = Start, line == kMagic);
        // split_fields returns at least one field, even for an empty line, so f[0] can be read
        // without a check.
        std::vector<std::string_view> f = split_fields(line);
        if (part == Start) {
            if (line == kBegun)
                return (part = Notes, true);
            if (f[0] == "origin" && f.size() == 2) {
                start.origin = f[1] == "spare" ? Origin::Spare : Origin::Mirror;
                return f[1] == "spare" || f[1] == "mirror";
            }
            if (f[0] == "index" && f.size() == 2) {
                start.index_digest = f[1] == "-" ? "" : std::string(f[1]);
                return true;
            }
            if (f[0] == "installed" && f.size() == 2) {
                start.installed_digest = f[1] == "-" ? "" : std::string(f[1]);
                return true;
            }
            if (parse_links_line(f, start.links))
                return true;
            if (f[0] == "live" && f.size() == 2 + kRootFields) {
                int t = tree_of(f[1]);
                live_seen |= t >= 0 ? 1u << t : 0;
                return t >= 0 && parse_root_fields(f, 2, start.live[t]);
            }
            if (f[0] == "top" && f.size() == 5 && f[2].size() == 1) {
                int t = tree_of(f[1]);
                TopEntry e{{}, f[2][0], 0};
                if (t < 0 || !parse_unsigned(f[3], e.ino) || !unescape(f[4], e.name))
                    return false;
                // Kept in file order, which begin_record took from a sorted listing, so the result
                // can be compared directly with a fresh one.
                start.tops[t].push_back(std::move(e));
                return true;
            }
            if (f[0] == "stagelinks" && f.size() == 1 + kRootFields)
                return stage_links_seen = parse_root_fields(f, 1, start.stage_links);
            return false;
        }
        if (f[0] == "touched" && f.size() == 3) {
            std::string repo, name;
            if (!unescape(f[1], repo) || !unescape(f[2], name))
                return false;
            ops.touched.emplace_back(std::move(repo), std::move(name));
            return true;
        }
        // The order of notes counts: a deferral noted after a whole rebuild sets the flag again,
        // as that rebuild did not cover it.
        if (line == kIndexDeferredNote)
            return ops.index_deferred = true;
        if (line == kRescannedNote) {
            // A whole rebuild takes in every deferred change before it.
            ops.index_deferred = false;
            return ops.rescanned = true;
        }
        if (line == kRelinkedNote)
            return ops.relinked = true;
        if ((f[0] == "installed-next" || f[0] == "installed-same") && f.size() == 2) {
            (f[0] == "installed-next" ? ops.installed_next : ops.installed_same) = std::string(f[1]);
            return true;
        }
        // Sequence 0 is refused because rolls_back uses 0 for a stage that rolls nothing back.
        if (f[0] == "rollback" && f.size() == 2)
            return parse_unsigned(f[1], ops.rolls_back) && ops.rolls_back != 0;
        return false;
    });
    // Each tree sets one bit, 1, 2 or 4, so all three give 7, which is (1 << 3) - 1. A record
    // without a live line for some tree, the stage links or "begun" is not accepted.
    return ok && part == Notes && live_seen == (1u << kTreeCount) - 1 && stage_links_seen;
}

} // namespace zv::txn
