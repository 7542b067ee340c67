/*
 * Judges the serial of an origin's index against a small text record and raises the record when
 * the serial is higher. open comes first, since it sets the directory and lock descriptors that
 * the other methods work through. Nothing of the record is kept in memory between calls: seen and
 * admit both parse the whole file again through read. admit then compares, changes one line in
 * memory and replaces the file with all the lines, keeping its lock from before the reading until
 * it returns.
 */
#include "seen_serials.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "file_lock.h"
#include "file_text.h"

namespace zvrepo {
namespace {

constexpr const char *kRecordName = "serials";
// A line an origin: far below this for any configuration.
constexpr size_t kMaxRecordBytes = 1u << 20;

using Line = SeenSerials::Line;

// Takes lower-case digits only, as admit compares hashes as plain text and would see the same hash
// in capitals as a different one.
bool is_sha256(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The lines of the record text; false at the first that is not
// "SERIAL SHA256 URL" (its number in `bad`).
bool parse_record(const std::string &text, std::vector<Line> &lines, size_t &bad)
{
    size_t start = 0;
    for (size_t number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        // A last line without its newline counts as damaged, so a record cut off in the middle of
        // a line is noticed.
        if (end == std::string::npos) {
            bad = number;
            return false;
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        size_t first = line.find(' ');
        // A missing first space is passed on as npos, so the one test of second below covers both
        // spaces.
        size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        Line parsed;
        // The test of second must come first, because the offsets after it rely on both spaces.
        // For "7 HASH u" first is 1 and second is 66, which leaves exactly 64 characters for the
        // hash; the last test refuses an empty URL.
        if (second == std::string_view::npos ||
            std::from_chars(line.data(), line.data() + first, parsed.seen.serial).ptr !=
                line.data() + first ||
            !is_sha256(line.substr(first + 1, second - first - 1)) || second + 1 >= line.size()) {
            bad = number;
            return false;
        }
        parsed.seen.sha256 = line.substr(first + 1, second - first - 1);
        // Everything after the second space belongs to the origin, further spaces included.
        parsed.origin = line.substr(second + 1);
        lines.push_back(std::move(parsed));
    }
    return true;
}

// Removes the temporaries of writes that a killed process left: the
// record is written only under its lock, which the caller holds.
void sweep_temporaries(int dirfd)
{
    // A failed unlink is ignored, as a leftover does not stop the record from being written.
    for (const std::string &name : names_in(dirfd, "."))
        if (name.starts_with(".tmp-"))
            ::unlinkat(dirfd, name.c_str(), 0);
}

} // namespace

bool SeenSerials::open(const std::string &dir, bool writable, std::string &error)
{
    dir_ = dir;
    writable_ = writable;
    // mkdir makes the last directory of the path only, so its parent must exist already.
    if (writable && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ", where the serials seen are kept: " + std::strerror(errno);
        return false;
    }
    // Later file operations go through this descriptor, so they stay in the directory opened here
    // even if the path is renamed. O_NOFOLLOW refuses a symbolic link as the last part of the
    // path.
    dir_fd_ = zv::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd_) {
        if (!writable)
            return true;  // nothing this process may read: nothing seen
        error = "cannot open " + dir + ", where the serials seen are kept: " + std::strerror(errno);
        return false;
    }
    // Only a writable opening may create the lock file. Without write access its absence is no
    // error here, and lock_fd_ stays empty.
    lock_fd_ = zv::UniqueFd(::openat(dir_fd_.get(), ".lock",
                                     writable ? O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC
                                              : O_RDONLY | O_NOFOLLOW | O_CLOEXEC,
                                     0644));
    if (!lock_fd_ && writable) {
        error = "cannot lock " + dir + ", where the serials seen are kept: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool SeenSerials::read(std::vector<Line> &lines, std::string &error)
{
    lines.clear();
    if (!dir_fd_)
        return true;
    std::string text;
    ReadResult r = read_capped(dir_fd_.get(), kRecordName, kMaxRecordBytes, text);
    // A missing record means that nothing was seen yet. Denied access is excused only for a
    // read-only opening; a writer that took it for an empty record would go on to replace the
    // lines it could not read.
    if (r == ReadResult::Missing || (r == ReadResult::Failed && errno == EACCES && !writable_))
        return true;
    size_t bad = 0;
    if (r != ReadResult::Ok || !parse_record(text, lines, bad)) {
        error = "cannot read the serials seen in " + dir_ + "/" + kRecordName + ": " +
                (r == ReadResult::TooLarge ? std::string("too large")
                 : r != ReadResult::Ok     ? std::string(std::strerror(errno))
                                           : "line " + std::to_string(bad) + " is damaged");
        return false;
    }
    return true;
}

bool SeenSerials::seen(const std::string &origin, std::optional<Seen> &out, std::string &error)
{
    out.reset();
    ScopedLock lock(lock_fd_.get(), LOCK_SH);
    std::vector<Line> lines;
    if (!read(lines, error))
        return false;
    // The loop does not stop at a match, so the last of several lines for an origin counts, as it
    // does in admit.
    for (const Line &l : lines)
        if (l.origin == origin)
            out = l.seen;
    return true;
}

bool SeenSerials::admit(const std::string &origin, uint64_t serial, const std::string &sha256,
                        Verdict &verdict, std::optional<Seen> &before, std::string &error)
{
    before.reset();
    // The lock spans reading, judging and writing. Otherwise two clients could both read serial 5,
    // and the one that writes 6 after the other wrote 7 would lower the record.
    ScopedLock lock(lock_fd_.get(), writable_ ? LOCK_EX : LOCK_SH);
    if (!lock.held()) {
        error = "cannot lock " + dir_ + ", where the serials seen are kept: " + std::strerror(errno);
        return false;
    }
    std::vector<Line> lines;
    if (!read(lines, error))
        return false;
    Line *mine = nullptr;
    for (Line &l : lines)
        if (l.origin == origin)
            mine = &l;
    if (mine)
        before = mine->seen;
    // With serial 5 recorded, 6 is Newer and 4 is Older; 5 is Same with the recorded hash and
    // Differs with another one. An origin without a line is Newer with any serial, 0 included.
    verdict = !before || serial > before->serial ? Verdict::Newer
              : serial < before->serial          ? Verdict::Older
              : sha256 == before->sha256         ? Verdict::Same
                                                 : Verdict::Differs;
    // No other verdict gets past this point, so a write never lowers a recorded serial.
    if (verdict != Verdict::Newer || !writable_)
        return true;
    if (mine)
        mine->seen = Seen{serial, sha256};
    else
        lines.push_back(Line{origin, Seen{serial, sha256}});
    // Must produce exactly what parse_record takes, down to the newline after the last line.
    std::string text;
    for (const Line &l : lines)
        text.append(std::to_string(l.seen.serial))
            .append(1, ' ')
            .append(l.seen.sha256)
            .append(1, ' ')
            .append(l.origin)
            .append(1, '\n');
    sweep_temporaries(dir_fd_.get());
    // The verdict is already set to Newer when this fails, so callers must look at the return
    // value first.
    if (!replace_file(dir_fd_.get(), kRecordName, text, 0644)) {
        error = "cannot keep the serial seen in " + dir_ + "/" + kRecordName + ": " +
                std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace zvrepo
