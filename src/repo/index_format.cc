/*
 * Turns index text into entries and back, and judges whether an entry can be written at all.
 * Parsing runs from lines to tab-separated fields to comma-separated relations, and the first
 * refusal travels back up as a reason to which parse_index adds the line number. Names, versions
 * and descriptions pass the same checks on reading and in entry_problem, so the two directions
 * agree on what is allowed. Since every number has a single spelling, duplicates can be found by
 * comparing raw text. The duplicate checks hold views into the input, which must stay in place
 * during the parse.
 */
#include "index_format.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "domain/store_names.h"

namespace zvrepo {
namespace {

constexpr std::string_view kMagic = "zvrepo-index 1";
constexpr size_t kFields = 10;  // "pkg" and nine fields

// Decimal without sign or leading zeros (so that each value has one text
// and a signed index cannot differ from another by its spelling).
template <class T>
std::optional<T> parse_decimal(std::string_view s, size_t max_digits)
{
    // The callers' digit limits keep the value in range: 19 digits fit uint64_t, 18 fit int64_t
    // and 9 fit int32_t. "0" passes, "007" does not.
    if (!zv::all_digits(s) || s.size() > max_digits || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// Calls `each` with every part of `s` between separators, in order, and
// stops at the first part it refuses; false then.
template <class Each>
bool each_part(std::string_view s, char sep, Each each)
{
    // An empty `s` still gives one empty part, and "a,,b" or a trailing separator gives one too.
    // The callbacks refuse empty parts, so stray separators make a list invalid.
    for (size_t start = 0;;) {
        size_t at = s.find(sep, start);
        if (!each(s.substr(start, at == std::string_view::npos ? at : at - start)))
            return false;
        if (at == std::string_view::npos)
            return true;
        start = at + 1;
    }
}

bool printable(std::string_view s)
{
    // Read as unsigned char, so bytes from 0x80 up, as in UTF-8 text, are not taken for negative
    // values and refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool usable_file_name(std::string_view s)
{
    std::string text(s);
    // single_component sees only the text before a NUL; printable looks at the whole view and
    // refuses the NUL itself.
    return zv::single_component(text.c_str()) && printable(s);
}

bool lower_hex(std::string_view s, size_t length)
{
    if (s.size() != length)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool parse_deps(std::string_view field, std::vector<Relation> &deps)
{
    // "-" stands for an empty list, as join_deps writes it; an empty field is refused, because its
    // one empty part has no ">=".
    if (field == "-")
        return true;
    return each_part(field, ',', [&](std::string_view item) {
        // Splits at the first ">=", which cannot lie inside a name because usable_name refuses
        // ">". "foo>=1.2.0" gives the name "foo" and the version text "1.2.0".
        size_t at = item.find(">=");
        if (at == std::string_view::npos || !usable_name(item.substr(0, at)))
            return false;
        std::optional<Version> v = parse_version(item.substr(at + 2));
        if (!v)
            return false;
        deps.push_back(Relation{std::string(item.substr(0, at)), std::move(*v)});
        return true;
    });
}

bool parse_conflicts(std::string_view field, std::vector<std::string> &conflicts)
{
    // The same "-" convention as in parse_deps, with bare names instead of relations.
    if (field == "-")
        return true;
    return each_part(field, ',', [&](std::string_view item) {
        if (!usable_name(item))
            return false;
        conflicts.emplace_back(item);
        return true;
    });
}

// Reads one package line; returns the reason it is refused, or empty.
// `key` is set to the line's repository, name and version as written
// (one text for each value), `file` to its file name.
std::string parse_entry(std::string_view line, IndexEntry &e, std::string_view &key,
                        std::string_view &file)
{
    // The fields in place: one more tab than the nine separators is
    // already a refusal.
    std::string_view f[kFields];
    size_t fields = 0;
    for (size_t start = 0;;) {
        size_t at = line.find('\t', start);
        // Checked before the store below, so an eleventh field is refused instead of being written
        // past the end of `f`.
        if (fields == kFields)
            return "is not a package line of ten tab-separated fields";
        f[fields++] = line.substr(start, at == std::string_view::npos ? at : at - start);
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }
    if (fields != kFields || f[0] != "pkg")
        return "is not a package line of ten tab-separated fields";
    if (!usable_name(f[1]))
        return "has an unusable repository name";
    if (!usable_name(f[2]))
        return "has an unusable package name";
    std::optional<Version> v = parse_version(f[3]);
    if (!v)
        return "has an unusable version";
    if (!usable_file_name(f[4]))
        return "has an unusable file name";
    std::optional<uint64_t> size = parse_decimal<uint64_t>(f[5], 19);
    if (!size)
        return "has an unusable size";
    if (!lower_hex(f[6], 64))
        return "has an unusable SHA-256";
    // The relation lists are filled directly into `e` while later fields may still be refused;
    // parse_index then drops the whole index, so no half-filled entry gets out.
    if (!parse_deps(f[7], e.deps))
        return "has an unusable dependency list";
    if (!parse_conflicts(f[8], e.conflicts))
        return "has an unusable conflict list";
    if (!printable(f[9]) || f[9].size() > kMaxDescriptionBytes)
        return "has an unusable description";
    // One view from the start of the repository field to the end of the version field, tabs
    // included: "main\tfoo\t1.2.3". It points into `line`, not into `e`, so it stays valid when
    // the entries move.
    key = line.substr(static_cast<size_t>(f[1].data() - line.data()),
                      static_cast<size_t>(f[3].data() + f[3].size() - f[1].data()));
    file = f[4];
    e.repo = f[1];
    e.name = f[2];
    e.version = *v;
    e.file = f[4];
    e.size = *size;
    e.sha256 = f[6];
    e.description = f[9];
    return {};
}

bool header_value(std::string_view line, std::string_view key, std::string_view &value)
{
    // At least one character must follow the space: for the key "serial", the seven characters of
    // "serial " are refused and "serial 5" gives "5".
    if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ')
        return false;
    value = line.substr(key.size() + 1);
    return true;
}

// The inverse of parse_deps: two relations become "foo>=1.2.0,bar>=2.0.0".
std::string join_deps(const std::vector<Relation> &deps)
{
    if (deps.empty())
        return "-";
    std::string out;
    for (const Relation &r : deps) {
        if (!out.empty())
            out += ',';
        out += r.name + ">=" + r.version.text();
    }
    return out;
}

std::string join_conflicts(const std::vector<std::string> &names)
{
    if (names.empty())
        return "-";
    std::string out;
    for (const std::string &n : names) {
        if (!out.empty())
            out += ',';
        out += n;
    }
    return out;
}

} // namespace

bool usable_name(std::string_view s)
{
    // The store's rule reads a C string: a NUL byte would hide the rest of
    // the name from it, and from every caller of the C API.
    std::string text(s);
    // Space, "," and ">" are refused on top of the store's rule, since "," separates list items
    // and ">=" ends a dependency's name.
    return s.find('\0') == std::string_view::npos && zv::usable_store_name(text.c_str()) &&
           s.find_first_of(", >") == std::string_view::npos;
}

std::optional<Version> parse_version(std::string_view text)
{
    Version v;
    // The prerelease starts at the first dash and is cut off before the numbers are split, as it
    // may hold dots itself: "1.2.3-rc.1" leaves "1.2.3" and "rc.1". A second dash falls within the
    // prerelease and is refused there.
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        if (pre.empty())
            return std::nullopt;
        for (char c : pre)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.'))
                return std::nullopt;
        v.prerelease = std::string(pre);
        text = text.substr(0, dash);
    }
    int32_t *fields[] = {&v.major, &v.minor, &v.patch};
    size_t count = 0;
    bool numbers = each_part(text, '.', [&](std::string_view part) {
        std::optional<int32_t> n;
        // The count is tested first, so a fourth number is refused before it could be stored past
        // the end of `fields`.
        if (count == 3 || !(n = parse_decimal<int32_t>(part, 9)))
            return false;
        *fields[count++] = *n;
        return true;
    });
    // Too few numbers, as in "1.2", get through each_part and are caught by the count.
    if (!numbers || count != 3)
        return std::nullopt;
    return v;
}

bool parse_index(std::string_view text, Index &index, std::string &error)
{
    index = Index{};
    if (text.size() > kMaxIndexBytes) {
        error = "the index is larger than " + std::to_string(kMaxIndexBytes) + " bytes";
        return false;
    }
    // With a newline guaranteed at the end, the search for '\n' in the loop below finds one each
    // time, and a text cut off inside its last line is refused.
    if (text.empty() || text.back() != '\n') {
        error = "the index does not end with a newline";
        return false;
    }
    // Views into `text`: repository, name and version as written, and
    // file names.
    std::unordered_set<std::string_view> seen;
    std::unordered_set<std::string_view> files;
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // Three lines are the header; the rest are expected to be packages.
    index.entries.reserve(lines > 3 ? lines - 3 : 0);
    seen.reserve(lines);
    files.reserve(lines);
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        // Empties `index` on every refusal. Messages that quote `e` are built before the call,
        // while the entry still exists.
        auto fail = [&](const std::string &why) {
            error = "line " + std::to_string(number) + " of the index " + why;
            index = Index{};
            return false;
        };
        if (line.size() > kMaxLineBytes)
            return fail("is longer than " + std::to_string(kMaxLineBytes) + " bytes");
        std::string_view value;
        if (number == 1) {
            if (line != kMagic)
                return fail("is not \"zvrepo-index 1\"");
        } else if (number == 2) {
            std::optional<uint64_t> serial;
            if (!header_value(line, "serial", value) ||
                !(serial = parse_decimal<uint64_t>(value, 19)))
                return fail("is not \"serial N\"");
            index.serial = *serial;
        } else if (number == 3) {
            std::optional<int64_t> until;
            if (!header_value(line, "valid-until", value) ||
                !(until = parse_decimal<int64_t>(value, 18)))
                return fail("is not \"valid-until SECONDS\"");
            index.valid_until = *until;
        } else {
            IndexEntry &e = index.entries.emplace_back();
            std::string_view key, file;
            std::string why = parse_entry(line, e, key, file);
            if (!why.empty())
                return fail(why);
            // The key covers repository, name and version, so several versions of one package may
            // be listed, but each only once.
            if (!seen.insert(key).second)
                return fail("lists " + e.repo + "/" + e.name + " " + e.version.text() + " again");
            // File names must be unique over the whole index, whichever packages they belong to.
            if (!files.insert(file).second)
                return fail("names the file " + e.file + " again");
        }
    }
    // Reached with fewer than three lines when the text ends inside the header, for example after
    // "serial 5".
    if (number < 3) {
        error = "the index has no complete header";
        index = Index{};
        return false;
    }
    return true;
}

// Fields are written as they are, without escaping: a tab or newline inside one would shift the
// fields or split the line. entry_problem finds such names and descriptions beforehand.
std::string format_index(const Index &index)
{
    std::string out;
    out += kMagic;
    out += "\nserial " + std::to_string(index.serial) + "\nvalid-until " +
           std::to_string(index.valid_until) + "\n";
    for (const IndexEntry &e : index.entries) {
        out += "pkg\t" + e.repo + "\t" + e.name + "\t" + e.version.text() + "\t" + e.file + "\t" +
               std::to_string(e.size) + "\t" + e.sha256 + "\t" + join_deps(e.deps) + "\t" +
               join_conflicts(e.conflicts) + "\t" + e.description + "\n";
    }
    return out;
}

// Gives the first problem found. Versions are checked by parsing their own text, so what counts is
// whether the written form can be read back.
std::string entry_problem(const IndexEntry &e)
{
    if (!usable_name(e.repo))
        return "the repository name '" + e.repo + "' cannot be listed in an index";
    if (!usable_name(e.name))
        return "the package name '" + e.name + "' cannot be listed in an index";
    // A number of ten digits, for example, is refused here, as parse_version takes nine at most.
    if (!parse_version(e.version.text()))
        return "the version " + e.version.text() + " cannot be listed in an index";
    if (!e.file.empty() && !usable_file_name(e.file))
        return "the file name '" + e.file + "' cannot be listed in an index";
    for (const Relation &r : e.deps)
        if (!usable_name(r.name) || !parse_version(r.version.text()))
            return "the dependency '" + r.name + "' cannot be listed in an index";
    for (const std::string &c : e.conflicts)
        if (!usable_name(c))
            return "the conflict '" + c + "' cannot be listed in an index";
    if (!printable(e.description) || e.description.size() > kMaxDescriptionBytes)
        return "the description holds a control character or is longer than " +
               std::to_string(kMaxDescriptionBytes) + " bytes";
    return {};
}

} // namespace zvrepo
