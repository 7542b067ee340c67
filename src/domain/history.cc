/*
 * Turns history entries and the kept line into text and back, and loads the text of the file that
 * holds them. The whole-text functions cut their input with for_each_line; the line parsers split
 * at spaces with fields_of and take a number only when parse_number uses up the field. A kept line
 * never becomes an Entry, because its first field is no number. Nothing here writes the file: the
 * formatted strings go back to the caller, and read_history_at returns its text unparsed.
 */
#include "domain/history.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace zv::history {
namespace {

// The bytes are taken as unsigned, so those from 0x80 up pass and UTF-8 names are kept; as signed
// values they would compare below the space and be refused.
bool plain(const std::string &path)
{
    if (path.empty())
        return false;
    for (unsigned char c : path)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

// from_chars skips no white space and may stop early, so the end is compared too: "12x" is
// refused, and a number too large for T fails through `ec`.
template <class T>
bool parse_number(std::string_view text, T &out)
{
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Runs of spaces yield no empty fields. The views point into the text behind `line` and must not
// outlive it.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t end = line.find(' ', i);
        if (end == std::string_view::npos)
            end = line.size();
        if (end > i)
            out.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

constexpr std::string_view kKeptWord = "kept";

// Each line of `text` with its newline, in file order.
template <class Visit>
void for_each_line(std::string_view text, Visit visit)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        visit(text.substr(i, next - i));
        i = next;
    }
}

std::string_view without_newline(std::string_view line)
{
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// Takes exactly eight fields and a sequence other than 0. On failure `out` may be partly filled,
// so its value counts only when this returns true.
bool parse_kept_line(std::string_view line, Kept &out)
{
    std::vector<std::string_view> f = fields_of(line);
    out = Kept{};
    return f.size() == 8 && f[0] == kKeptWord && parse_number(f[1], out.sequence) &&
           out.sequence != 0 && parse_number(f[2], out.files) && parse_number(f[3], out.bytes) &&
           parse_number(f[4], out.device) && parse_number(f[5], out.inode) &&
           parse_number(f[6], out.birth_seconds) && parse_number(f[7], out.birth_nanoseconds);
}

} // namespace

std::string format_kept_line(const Kept &kept)
{
    std::string line(kKeptWord);
    for (std::uint64_t n : {kept.sequence, kept.files, kept.bytes, kept.device, kept.inode}) {
        line += ' ';
        line += std::to_string(n);
    }
    line += ' ';
    line += std::to_string(kept.birth_seconds);
    line += ' ';
    line += std::to_string(kept.birth_nanoseconds);
    line += '\n';
    return line;
}

bool parse_kept(std::string_view text, Kept &out)
{
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        // Parsed into a local first: a later kept line that is malformed must not spoil the good
        // one already in `out`.
        Kept kept;
        if (parse_kept_line(without_newline(line), kept)) {
            out = kept;
            found = true;
        }
    });
    return found;
}

std::string without_kept(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for_each_line(text, [&](std::string_view line) {
        const std::vector<std::string_view> f = fields_of(without_newline(line));
        // The first word alone decides, so a kept line that would not parse is dropped as well,
        // while blank lines stay.
        if (f.empty() || f[0] != kKeptWord)
            out += line;
    });
    return out;
}

bool kept_is_current(const Kept &kept, int index_fd)
{
    struct statx stx;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so no name is looked up
    // again.
    if (::statx(index_fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME,
                &stx) != 0 ||
        !(stx.stx_mask & STATX_INO))
        return false;
    // Where the file system gives no birth time, zeros stand in for it and match only a kept line
    // that holds zeros too.
    const bool birth = (stx.stx_mask & STATX_BTIME) != 0;
    return makedev(stx.stx_dev_major, stx.stx_dev_minor) == kept.device &&
           stx.stx_ino == kept.inode &&
           (birth ? stx.stx_btime.tv_sec : 0) == kept.birth_seconds &&
           (birth ? stx.stx_btime.tv_nsec : 0u) == kept.birth_nanoseconds;
}

// Sequence 7 at time 1000 that undoes change 5 and adds main/zlib gives "7 1000 rollback:5
// +main/zlib".
std::string format_line(const Entry &entry)
{
    std::string line = std::to_string(entry.sequence) + " " + std::to_string(entry.time) + " ";
    line += entry.undoes ? "rollback:" + std::to_string(entry.undoes) : std::string("change");
    for (const std::string &path : entry.added)
        if (plain(path))
            line += " +" + path;
    for (const std::string &path : entry.removed)
        if (plain(path))
            line += " -" + path;
    line += '\n';
    return line;
}

bool parse_line(std::string_view line, Entry &out)
{
    out = Entry{};
    std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() < 3 || !parse_number(fields[0], out.sequence) || out.sequence == 0 ||
        !parse_number(fields[1], out.time))
        return false;
    constexpr std::string_view kRollback = "rollback:";
    // substr stops at the end of a short field, so "change" simply compares unequal.
    if (fields[2].substr(0, kRollback.size()) == kRollback) {
        // "rollback:0" is refused because a zero in `undoes` marks a plain change.
        if (!parse_number(fields[2].substr(kRollback.size()), out.undoes) || out.undoes == 0)
            return false;
    } else if (fields[2] != "change") {
        return false;
    }
    for (std::size_t i = 3; i < fields.size(); ++i) {
        std::string_view field = fields[i];
        // A lone sign names no path. One bad field refuses the whole line, even after good paths
        // were stored in `out`.
        if (field.size() < 2 || (field[0] != '+' && field[0] != '-'))
            return false;
        std::string path(field.substr(1));
        if (!plain(path))
            return false;
        (field[0] == '+' ? out.added : out.removed).push_back(std::move(path));
    }
    return true;
}

std::vector<Entry> parse(std::string_view text)
{
    std::vector<Entry> out;
    for_each_line(text, [&](std::string_view line) {
        Entry entry;
        if (parse_line(without_newline(line), entry))
            out.push_back(std::move(entry));
    });
    return out;
}

// In "main/zlib/zlib-1.3" the slashes are at 4 and 9, so the name is "zlib" and the version is
// what follows "zlib-", "1.3".
bool split_version_path(const std::string &store_path, VersionPath &out)
{
    std::size_t first = store_path.find('/');
    if (first == std::string::npos || first == 0)
        return false;
    std::size_t second = store_path.find('/', first + 1);
    if (second == std::string::npos)
        return false;
    const std::string name = store_path.substr(first + 1, second - first - 1);
    const std::string version_dir = store_path.substr(second + 1);
    // The size test comes before the index into version_dir: it ensures a character at the dash's
    // place and at least one after it.
    if (name.empty() || version_dir.size() <= name.size() + 1 ||
        version_dir.compare(0, name.size(), name) != 0 || version_dir[name.size()] != '-' ||
        version_dir.find('/') != std::string::npos)
        return false;
    out = {store_path.substr(0, first), name, version_dir.substr(name.size() + 1)};
    return true;
}

std::string describe(const std::string &store_path)
{
    VersionPath v;
    return split_version_path(store_path, v) ? v.repo + "/" + v.name + " " + v.version
                                             : store_path;
}

std::string read_history_at(int dir_fd)
{
    std::string text;
    UniqueFd fd(::openat(dir_fd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | kOpenBaseFlags));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return text;
    const off_t size = st.st_size;
    // A file 10 bytes longer than kMaxBytes is read from offset 10, which keeps the newest lines,
    // as they stand last.
    const off_t from = size > static_cast<off_t>(kMaxBytes) ? size - static_cast<off_t>(kMaxBytes) : 0;
    text.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < text.size()) {
        // pread may give fewer bytes than asked, so each round goes on from `got`; end of file or
        // an error ends the loop and keeps what came.
        ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got,
                            from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // A first line cut by the start of the window, and a last one without
    // its end, are not lines of the file.
    if (from > 0) {
        // The byte before the window is not read, so a line that starts exactly at `from` is
        // dropped too.
        std::size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    std::size_t last = text.rfind('\n');
    // "a\nb" has its last newline at 1 and shrinks to the 2 bytes "a\n".
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

} // namespace zv::history
