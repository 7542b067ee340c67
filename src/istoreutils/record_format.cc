// Writing and strictly reading the fields of the installed-version record.
#include "istoreutils/record_format.h"

#include "base/dir_walk.h"
#include "base/field_escape.h"
#include "base/path_rules.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace zv::record {

namespace {

using field::escaped_byte;
using field::hex_value;

// One line split into its fields, each a view into the record's text.
class Line {
public:
    // Cuts at each single space and merges nothing: two spaces in a row give an empty field
    // between them, and an empty line gives one empty field. The count checks of the callers
    // therefore refuse stray spaces: "name  foo" has three fields, not two. The result is true for
    // any input.
    bool split(std::string_view line)
    {
        fields_.clear();
        std::size_t start = 0;
        for (;;) {
            std::size_t space = line.find(' ', start);
            fields_.push_back(line.substr(start, space == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : space - start));
            if (space == std::string_view::npos)
                return true;
            start = space + 1;
        }
    }
    std::size_t size() const { return fields_.size(); }
    std::string_view operator[](std::size_t i) const { return fields_[i]; }
    // The count is compared first, so field 0 is read only when the line has the fields asked for;
    // `count` must be at least 1.
    bool is(std::string_view keyword, std::size_t count) const
    {
        return fields_.size() == count && fields_[0] == keyword;
    }

private:
    // Views into the buffer given to parse, so they hold only while that buffer does; whatever
    // must outlive it goes through decode. The vector is refilled for each line, which lets its
    // storage be reused.
    std::vector<std::string_view> fields_;
};

// The record's text taken line by line; the last line must end in "\n".
class Lines {
public:
    Lines(const char *data, std::size_t size) : rest_(data, size) {}
    bool next(Line &line)
    {
        // A tail without a line break is refused rather than taken as a line, so a record cut off
        // in the middle of its last line does not parse. On false neither the rest nor `line` is
        // changed.
        std::size_t nl = rest_.find('\n');
        if (nl == std::string_view::npos)
            return false;
        std::string_view text = rest_.substr(0, nl);
        rest_.remove_prefix(nl + 1);
        return line.split(text);
    }
    bool at_end() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }

private:
    std::string_view rest_;
};

// A field decoded into a heap text; null when it holds a raw byte that
// must be escaped, a bad escape, or an escaped NUL.
char *decode(std::string_view field)
{
    // Decoding never lengthens a text (four characters become one byte), so the field's size plus
    // the NUL is always enough. The caller owns the result and releases it with free.
    char *text = static_cast<char *>(std::malloc(field.size() + 1));
    if (!text)
        return nullptr;
    std::size_t n = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c == '\\') {
            // An escape needs all four characters inside the field: at i = 0 in "\x20", i + 3 = 3
            // is below the size 4, and 2 * 16 + 0 gives 32, a space. The bound is tested before
            // the characters after the backslash are read.
            int hi = i + 3 < field.size() && field[i + 1] == 'x' ? hex_value(field[i + 2]) : -1;
            int lo = hi >= 0 ? hex_value(field[i + 3]) : -1;
            // An escaped NUL is refused because the result is a C string: it would end the text
            // early, and two different fields could read as the same name.
            if (lo < 0 || (hi == 0 && lo == 0)) {
                std::free(text);
                return nullptr;
            }
            text[n++] = static_cast<char>(hi * 16 + lo);
            // Passes "x" and the two digits; the loop's own step passes the backslash.
            i += 3;
        } else if (escaped_byte(c)) {
            std::free(text);
            return nullptr;
        } else {
            text[n++] = static_cast<char>(c);
        }
    }
    text[n] = '\0';
    return text;
}

// Decimal digits only (a "-" first where `sign`), no leading zero, within
// [min, max].
bool read_integer(std::string_view field, int64_t min, uint64_t max, bool sign, int64_t &out)
{
    bool negative = sign && !field.empty() && field[0] == '-';
    if (negative)
        field.remove_prefix(1);
    // Nineteen digits are at most 9999999999999999999, which still fits 64 unsigned bits, so the
    // sum below cannot wrap before the range is checked. Refusing "007" leaves each number one
    // spelling.
    if (field.empty() || field.size() > 19 || (field[0] == '0' && field.size() > 1))
        return false;
    uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (negative) {
        // "-0" is refused as a second spelling of 0. `min` is negated as a 64-bit value, so for
        // INT32_MIN the limit is 2147483648 and "-2147483648" is still accepted.
        if (value == 0 || value > static_cast<uint64_t>(-min))
            return false;
        out = -static_cast<int64_t>(value);
        return true;
    }
    if (value > max)
        return false;
    out = static_cast<int64_t>(value);
    return true;
}

bool read_count(std::string_view field, std::size_t limit, std::size_t &out)
{
    int64_t value;
    if (!read_integer(field, 0, limit, false, value))
        return false;
    out = static_cast<std::size_t>(value);
    return true;
}

// Fields `first` .. of a line: MAJOR MINOR PATCH [PRERELEASE].
bool read_version(const Line &line, std::size_t first, zv_semver &out)
{
    // The subtraction is unsigned, so callers make sure first that the line has at least `first`
    // fields.
    std::size_t n = line.size() - first;
    if (n != 3 && n != 4)
        return false;
    int32_t *parts[] = {&out.major, &out.minor, &out.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        int64_t value;
        if (!read_integer(line[first + i], INT32_MIN, INT32_MAX, true, value))
            return false;
        *parts[i] = static_cast<int32_t>(value);
    }
    // Without a fourth field `prerelease` keeps the null of the zeroed output, which
    // append_version takes as "write none".
    if (n == 4)
        return (out.prerelease = decode(line[first + 3])) != nullptr;
    return true;
}

// A path below the version directory.
bool usable_path(const char *path) { return zv::plain_relative_path(path); }

bool read_mode(std::string_view field, uint32_t &out)
{
    // Exactly four digits, so a mode is written with its leading zero: "0755" runs through 0, 7,
    // 61 to 493, which is 0755 in octal.
    if (field.size() != 4)
        return false;
    uint32_t mode = 0;
    for (char c : field) {
        if (c < '0' || c > '7')
            return false;
        mode = mode * 8 + static_cast<uint32_t>(c - '0');
    }
    out = mode;
    return (mode & ~07777u) == 0;
}

bool read_digest(std::string_view field, char (&out)[65])
{
    if (field.size() != 64)
        return false;
    for (char c : field)
        if (hex_value(c) < 0)
            return false;
    // The view is not NUL-terminated, so the terminator is added by hand in the 65th byte.
    std::memcpy(out, field.data(), 64);
    out[64] = '\0';
    return true;
}

bool read_entry(const Line &line, zv_record_entry &entry)
{
    // Type, mode and path are the least an entry has. Fields are indexed without a bounds check,
    // so each case below tests its exact count before reading further ones.
    if (line.size() < 3 || line[0].size() != 1)
        return false;
    entry.type = line[0][0];
    int64_t size = 0;
    std::string_view path;
    switch (entry.type) {
    case 'd':
        if (line.size() != 3)
            return false;
        path = line[2];
        break;
    case 'f':
        if (line.size() != 5 || !read_integer(line[2], 0, INT64_MAX, false, size) ||
            !read_digest(line[3], entry.sha256))
            return false;
        path = line[4];
        break;
    case 'l':
        // The target is stored in the entry before it is judged, so zv_free_record releases it if
        // a later check fails. SIZE counts the decoded bytes: the target "a b" is written
        // "a\x20b", six characters, but its size is 3.
        if (line.size() != 5 || !read_integer(line[2], 0, INT64_MAX, false, size) ||
            !(entry.target = decode(line[3])) ||
            std::strlen(entry.target) != static_cast<uint64_t>(size))
            return false;
        path = line[4];
        break;
    default: return false;
    }
    entry.size = static_cast<uint64_t>(size);
    if (!read_mode(line[1], entry.mode))
        return false;
    // Stored before the path rule is applied, so a refused path is still owned by the entry and
    // released with it.
    entry.path = decode(path);
    return entry.path && usable_path(entry.path);
}

// "KEYWORD COUNT" followed by COUNT lines "ITEM NAME VERSION...".
bool read_dep_list(Lines &lines, Line &line, const char *item, zv_dep *&out)
{
    std::size_t count;
    // A "dep" or "conf" line takes more than 8 bytes, so a count above an eighth of the remaining
    // text cannot be true. With 80 bytes left, 10 is the highest accepted. This keeps a forged
    // count from asking for far more memory than the record's size warrants.
    if (line.size() != 2 || !read_count(line[1], lines.left() / 8, count))
        return false;
    // One zeroed element more than the count ends the list, since the count itself is not stored.
    // A list that fails halfway is ended the same way by its unfilled elements.
    out = static_cast<zv_dep *>(std::calloc(count + 1, sizeof(zv_dep)));
    if (!out)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!lines.next(line) || line.size() < 2 || line[0] != item ||
            !(out[i].name = decode(line[1])) || !read_version(line, 2, out[i].version))
            return false;
    }
    // Leaves the line after the list in `line`, where parse looks for the next keyword.
    return lines.next(line);
}

// An optional "KEYWORD TEXT" line.
bool read_optional_text(Lines &lines, Line &line, const char *keyword, char *&out)
{
    // `line` is one line ahead of what has been taken. Another keyword means that this text is
    // absent: `out` stays null and the line is left for the next reader.
    if (line.size() == 0 || line[0] != keyword)
        return true;
    if (line.size() != 2 || !(out = decode(line[1])))
        return false;
    return lines.next(line);
}

} // namespace

std::string file_name(const char *version_dir_name)
{
    return std::string(version_dir_name) + kSuffix;
}

std::string dependency_mark_name(const char *version_dir_name)
{
    return std::string(version_dir_name) + kDependencySuffix;
}

std::vector<std::string> files_beside(const char *version_dir_name)
{
    std::string record = file_name(version_dir_name);
    // Built before `record` is moved from below.
    std::string written = record + ".new";
    return {std::move(record), std::move(written), dependency_mark_name(version_dir_name)};
}

bool has_dependency_mark(int repo_fd, const char *version_dir_name)
{
    // The link itself is examined, so a symbolic link of that name is no mark, even if it points
    // to a regular file. A failed fstatat also counts as no mark.
    struct stat st;
    return ::fstatat(repo_fd, dependency_mark_name(version_dir_name).c_str(), &st,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

int write_dependency_mark(int repo_fd, const char *version_dir_name)
{
    // A mark that stands is kept as it is: nothing that exists is
    // opened for writing.
    if (has_dependency_mark(repo_fd, version_dir_name))
        return 0;
    const std::string name = dependency_mark_name(version_dir_name);
    // O_EXCL makes creation fail if anything stands at the name, such as a directory or a link
    // that has_dependency_mark did not accept, or a file made since that check.
    UniqueFd fd(::openat(repo_fd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenBaseFlags, 0644));
    // The mode given to openat is narrowed by the umask; fchmod sets 0644 whatever the umask is.
    if (!fd || ::fchmod(fd.get(), 0644) != 0)
        return -1;
    return fd.close();
}

int remove_dependency_mark(int repo_fd, const char *version_dir_name)
{
    if (!has_dependency_mark(repo_fd, version_dir_name))
        return 0;
    const std::string name = dependency_mark_name(version_dir_name);
    // A mark that vanished between the check and the unlink is as good as removed.
    return ::unlinkat(repo_fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
}

bool is_record_of(const char *name, const char *package)
{
    std::string_view text(name);
    const std::size_t len = std::strlen(package);
    // The length test comes first, so text[len] is within the name and at least one character
    // follows the "-".
    if (text.size() <= len + 1 || text.compare(0, len, package) != 0 || text[len] != '-')
        return false;
    // Three numbers as a version directory's name writes them ("%d").
    std::size_t i = len + 1;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
        // "%d" writes a negative number with its own "-", so "foo--1.2.3::record" is a record of
        // "foo".
        if (i < text.size() && text[i] == '-')
            ++i;
        std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        // At least one digit is required. This also keeps packages apart that share a prefix: for
        // "foo", the name "foo-bar-1.2.3::record" stops here at "b".
        if (i == digits)
            return false;
    }
    std::string_view rest = text.substr(i);
    // The whole rest must match, so neither a dependency mark nor a name with anything further
    // appended passes.
    return rest == kSuffix || rest == std::string(kSuffix) + ".new";
}

void remove_records(int repo_fd, const std::vector<std::string> &versions)
{
    for (const std::string &version : versions) {
        for (const std::string &file : files_beside(version.c_str())) {
            struct stat st;
            if (::fstatat(repo_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                (void)::unlinkat(repo_fd, file.c_str(), 0);
        }
    }
}

void append_field(std::string &out, const char *text, std::size_t len)
{
    field::append_escaped(out, std::string_view(text, len));
}

void append_field(std::string &out, const char *text)
{
    append_field(out, text, std::strlen(text));
}

void append_number(std::string &out, long long value)
{
    // The longest value, "-9223372036854775808", takes 20 characters and the NUL, so nothing is
    // cut and `n` is the length written.
    char text[24];
    int n = std::snprintf(text, sizeof text, "%lld", value);
    out.append(text, static_cast<std::size_t>(n));
}

void append_unsigned(std::string &out, unsigned long long value)
{
    char text[24];
    int n = std::snprintf(text, sizeof text, "%llu", value);
    out.append(text, static_cast<std::size_t>(n));
}

// Begins with a space, so it goes straight after a keyword or a name: 1.2.3 after "version" gives
// "version 1 2 3", which read_version takes from field 1.
void append_version(std::string &out, const zv_semver &version)
{
    out += ' ';
    append_number(out, version.major);
    out += ' ';
    append_number(out, version.minor);
    out += ' ';
    append_number(out, version.patch);
    if (version.prerelease) {
        out += ' ';
        append_field(out, version.prerelease);
    }
}

// Takes the lines in their one fixed order. Each text is stored in `out` as soon as it is decoded,
// so a false return can leave a partly filled record that the caller must release.
bool parse(const char *data, std::size_t size, zv_record *out)
{
    Lines lines(data, size);
    Line line;
    if (!lines.next(line) || line.size() != 2 || line[0] != "zarvane-record" || line[1] != "1")
        return false;
    zv_pkg &pkg = out->pkg;
    if (!lines.next(line) || !line.is("name", 2) || !(pkg.name = decode(line[1])))
        return false;
    if (!lines.next(line) || !line.is("repo", 2) || !(pkg.repo = decode(line[1])))
        return false;
    if (!lines.next(line) || line.size() < 1 || line[0] != "version" ||
        !read_version(line, 1, pkg.version))
        return false;
    // Each call starts on the line the one before it left, so the order here is the order required
    // in the file; a "maintainer" ahead of "description" ends up unmatched and fails at "entries".
    if (!lines.next(line) || !read_optional_text(lines, line, "description", pkg.desc) ||
        !read_optional_text(lines, line, "maintainer", pkg.maint) ||
        !read_optional_text(lines, line, "copyright", pkg.copyright))
        return false;
    if (line.size() > 0 && line[0] == "depends" && !read_dep_list(lines, line, "dep", pkg.deps))
        return false;
    if (line.size() > 0 && line[0] == "conflicts" &&
        !read_dep_list(lines, line, "conf", pkg.confs))
        return false;

    std::size_t count;
    // The shortest entry, such as "d 0755 a" with its line break, takes 9 bytes, so the bound of
    // one per 8 refuses no true count while it limits the allocation.
    if (!line.is("entries", 2) || !read_count(line[1], lines.left() / 8, count))
        return false;
    // With no entries the pointer stays null; calloc of zero elements may return null too and
    // would be mistaken for a failure.
    if (count > 0) {
        out->entries = static_cast<zv_record_entry *>(std::calloc(count, sizeof(zv_record_entry)));
        if (!out->entries)
            return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Counted before it is filled, so that zv_free_record releases a
        // half-read entry too.
        out->count = i + 1;
        if (!lines.next(line) || !read_entry(line, out->entries[i]))
            return false;
        // Paths must rise strictly, so duplicates are refused as well as disorder. strcmp compares
        // the decoded paths as unsigned bytes, and both are set, since read_entry succeeds only
        // with a path.
        if (i > 0 && std::strcmp(out->entries[i - 1].path, out->entries[i].path) >= 0)
            return false;
    }
    // Nothing may follow "end", not even an empty line.
    return lines.next(line) && line.is("end", 1) && lines.at_end();
}

} // namespace zv::record
