/*
 * Holds the text format and file steps that the transaction's small files are built on. Lines are
 * split at single spaces, fields are unescaped and numbers parsed strictly, so a damaged line is
 * refused rather than read as something near it. seal_text closes a text with a digest line that
 * sealed_body checks and strips. Files are replaced through a temporary name and entries moved by
 * renames relative to opened directories.
 */
#include "transaction/text_fields.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/field_escape.h"
#include "base/path_buffer.h"
#include "base/regular_file.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace zv::txn {

using field::escaped_byte;
using field::hex_value;

void append_escaped(std::string &out, std::string_view text)
{
    field::append_escaped(out, text);
}

// Strict both ways: a raw byte that should have been escaped is refused, and so is an escape of a
// byte that needs none. On false, `out` may hold the part decoded so far.
bool unescape(std::string_view field, std::string &out)
{
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c != '\\') {
            if (escaped_byte(c))
                return false;
            // The plain bytes up to the next escape, appended at once:
            // most fields have none.
            std::size_t end = i + 1;
            // Relies on escaped_byte being true for a backslash; otherwise the run would swallow
            // the next escape as plain text.
            while (end < field.size() && !escaped_byte(static_cast<unsigned char>(field[end])))
                ++end;
            out.append(field.data() + i, end - i);
            // One short of the end, because the loop's ++i then lands on the first byte not yet
            // taken.
            i = end - 1;
            continue;
        }
        if (i + 3 >= field.size() || field[i + 1] != 'x')
            return false;
        // In "\x20" the digits 2 and 0 give 2 * 16 + 0 = 32, a space.
        int hi = hex_value(field[i + 2]), lo = hex_value(field[i + 3]);
        if (hi < 0 || lo < 0 || !escaped_byte(static_cast<unsigned char>(hi * 16 + lo)))
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t space = line.find(' ', start);
        // Without a further space the count is huge and substr cuts it to the rest of the line.
        // Two spaces in a row give an empty field, and the views stay valid only as long as the
        // text behind `line`.
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos)
            return fields;
        start = space + 1;
    }
}

bool parse_unsigned(std::string_view field, std::uint64_t &out)
{
    // The largest 64-bit value has 20 digits, so anything longer is refused at once, leading zeros
    // included.
    if (field.empty() || field.size() > 20)
        return false;
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 still
        // passes and gives the maximum; with 6 the bound drops to 1844674407370955160 and the
        // number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool parse_signed(std::string_view field, std::int64_t &out)
{
    bool negative = !field.empty() && field[0] == '-';
    std::uint64_t magnitude;
    // A lone "-" leaves an empty field and fails. The bound is INT64_MAX for both signs, so the
    // negation below cannot overflow, and INT64_MIN is refused.
    if (!parse_unsigned(negative ? field.substr(1) : field, magnitude) ||
        magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool seal_text(std::string &text)
{
    // The digest covers everything before the "end" line. The text must already end in a newline,
    // or that line would run on from the last one and sealed_body would not find it.
    std::string digest = sha256_hex(text);
    if (digest.empty())
        return false;
    text += "end " + digest + '\n';
    return true;
}

bool sealed_body(std::string_view text, std::string_view &body)
{
    // Starts before the final newline to find the one that ends the body. In "a\nend X\n" (8
    // bytes) the search from 6 finds 1, so the body is "a\n" and the last line "end X". `body` is
    // set even when the digest differs, so use it only on true.
    std::size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    if (text.empty() || text.back() != '\n')
        return false;
    const std::size_t start = last == std::string_view::npos ? 0 : last + 1;
    body = text.substr(0, start);
    return text.substr(start, text.size() - start - 1) == "end " + sha256_hex(body);
}

bool read_small_file(const char *path, std::size_t limit, std::string &out)
{
    return read_regular_at(AT_FDCWD, path, limit, out);
}

bool write_file_atomically(const char *path, std::string_view text, bool durable)
{
    Path dir;
    dir.copy(path);
    // A path without a slash is refused, as there is no directory part to open.
    if (!dir.cut_at_last_slash())
        return false;
    const char *name = path + dir.size() + 1;
    Path temp;
    temp.format("%s.new", name);
    // Everything relative to the directory, opened once.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    if (!dir_fd)
        return false;
    (void)::unlinkat(dir_fd.get(), temp.c_str(), 0);
    UniqueFd fd(::openat(dir_fd.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenBaseFlags, 0600));
    if (!fd)
        return false;
    // The order matters: with `durable` the data reaches the disk before the rename gives it the
    // real name, so a crash does not leave that name on a half-written file. Readers see the old
    // file or the new one.
    if (!write_all(fd.get(), text.data(), text.size()) || (durable && ::fsync(fd.get()) != 0) ||
        fd.close() != 0 || ::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name) != 0) {
        (void)::unlinkat(dir_fd.get(), temp.c_str(), 0);
        return false;
    }
    // Makes the rename itself last. A false from here comes with the new file already in place.
    return !durable || ::fsync(dir_fd.get()) == 0;
}

bool move_entry(const char *from, const char *to)
{
    Path from_dir, to_dir;
    from_dir.copy(from);
    to_dir.copy(to);
    if (!from_dir.cut_at_last_slash() || !to_dir.cut_at_last_slash())
        return false;
    UniqueFd a(::open(from_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    UniqueFd b(::open(to_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    // Renames the entry itself, so a link is moved and not followed. Both directories must be on
    // one filesystem; on failure the entry stays where it was.
    return a && b &&
           ::renameat(a.get(), from + from_dir.size() + 1, b.get(), to + to_dir.size() + 1) == 0;
}

} // namespace zv::txn
