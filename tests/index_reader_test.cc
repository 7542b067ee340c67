// Reading index files, and the white-space trimming behind it.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/trim.h"
#include "zarvane.h"

namespace {

// Feeds index text to zv_parse_index through memory streams and checks the uid, the listed value
// and the entries that come back. The parsing tests go through parse(), which copies the C record
// into strings of its own and frees the record before returning, so their checks never touch its
// memory. The exception is the stream-position test, which needs the stream itself and so opens
// and frees by hand. Trimming and freeing are tested directly.
struct Entry {
    std::string repo, name, version;
    bool operator==(const Entry &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows the three
// fields instead of raw bytes.
void PrintTo(const Entry &e, std::ostream *os)
{
    *os << "{" << e.repo << " | " << e.name << " | " << e.version << "}";
}

struct Parsed {
    int result;
    int32_t uid, listed;
    std::vector<Entry> entries;
};

Parsed parse(const std::string &text)
{
    // fmemopen takes a non-const buffer and reads from it directly, so the copy has to outlive the
    // stream.
    std::string copy = text;
    FILE *stream = ::fmemopen(copy.data(), copy.size(), "r");
    // fmemopen may refuse a size of zero; /dev/null gives the same immediate end of file.
    if (copy.empty())
        stream = ::fopen("/dev/null", "r");
    EXPECT_NE(stream, nullptr);
    zv_index idx;
    std::memset(&idx, 0xAB, sizeof idx); // whatever was there is overwritten
    // Braced initializers are evaluated left to right, so the parse has filled idx before uid and
    // listed are read from it.
    Parsed p{zv_parse_index(&idx, stream), idx.uid, idx.listed, {}};
    std::fclose(stream);
    // The strings must be copied out before zv_free_index below releases the entries.
    for (size_t i = 0; i < idx.count; ++i)
        p.entries.push_back({idx.entries[i].repo, idx.entries[i].name, idx.entries[i].version});
    zv_free_index(&idx);
    EXPECT_EQ(idx.entries, nullptr);
    EXPECT_EQ(idx.count, 0u);
    return p;
}

} // namespace

TEST(Trim, StripsBothEndsInPlace)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"abc", "abc"},
        {"  a b  ", "a b"},
        {"\tx\r\n", "x"},
        {"lead", "lead"},
        {"trail \n", "trail"},
    };
    for (const Case &c : cases) {
        // trim edits its argument in place, and a string literal must not be written to.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        trim(buf);
        EXPECT_STREQ(buf, c.out) << "input \"" << c.in << "\"";
    }
}

TEST(ParseIndex, CommentsSpacingAndMissingVersion)
{
    Parsed p = parse("uid = 1000\nlisted = 2\n\n# note\nmain::foo::1.0.0\n   extra :: bar   \n");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.uid, 1000);
    EXPECT_EQ(p.listed, 2);
    EXPECT_EQ(p.entries, (std::vector<Entry>{{"main", "foo", "1.0.0"}, {"extra", "bar", "unknown"}}));
}

TEST(ParseIndex, OneLineCases)
{
    // A line splits at its first two "::" only, so "a::b::c::d" keeps "c::d" as its version. With
    // one separator the version is "unknown"; with two and nothing after the second, as in "a ::
    // :: ", it is empty. Numbers stop at the first non-digit: "-42x" gives -42 and "abc" gives 0.
    // 99999999999 less 23 times 2^32 is 1215752191.
    struct Case {
        const char *line;
        // -1 means that no such setting was read, which keeps it distinct from a value of 0.
        int32_t uid, listed;
        std::vector<Entry> entries;
    } cases[] = {
        {"a::b::c::d", -1, -1, {{"a", "b", "c::d"}}},
        {"x = 1::y::z", -1, -1, {}},           // "=" makes it a setting line
        {"uid = 1::y::z", 1, -1, {}},
        {"uid = abc", 0, -1, {}},
        {"  uid=-42x  ", -42, -1, {}},
        {"listed = 7", -1, 7, {}},
        {"UID = 5", -1, -1, {}},               // names are case-sensitive
        {"listed = 99999999999", -1, 1215752191, {}}, // low 32 bits
        {"# main::foo::1.0.0", -1, -1, {}},
        {"main::foo::1.0 # not a comment", -1, -1, {{"main", "foo", "1.0 # not a comment"}}},
        {"no separators here", -1, -1, {}},
        {"a:b:c", -1, -1, {}},
        {"::", -1, -1, {{"", "", "unknown"}}},
        {"a :: :: ", -1, -1, {{"a", "", ""}}},
        {"last::line::1.0.0", -1, -1, {{"last", "line", "1.0.0"}}}, // no final newline
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.line);
        EXPECT_EQ(p.result, 0) << c.line;
        EXPECT_EQ(p.uid, c.uid) << c.line;
        EXPECT_EQ(p.listed, c.listed) << c.line;
        EXPECT_EQ(p.entries, c.entries) << c.line;
    }
}

TEST(ParseIndex, LaterSettingWinsAndListedIsNotChecked)
{
    Parsed p = parse("uid = 1\nuid = 2\nlisted = 5\nr::n::v\n");
    EXPECT_EQ(p.uid, 2);
    EXPECT_EQ(p.listed, 5);
    EXPECT_EQ(p.entries.size(), 1u);
}

TEST(ParseIndex, NothingUsableLeavesDefaults)
{
    for (const char *text : {"", "\n\n   \n", "# only\n# comments\n", "words without marks\n"}) {
        Parsed p = parse(text);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.uid, -1);
        EXPECT_EQ(p.listed, -1);
        EXPECT_TRUE(p.entries.empty());
    }
}

TEST(ParseIndex, LongLinesAreReadWhole)
{
    // Two 255-byte names and a version, as the writer can produce them.
    const std::string repo(255, 'r'), name(255, 'n'), version = "1.2.3-" + std::string(80, 'p');
    const std::string package = repo + "::" + name + "::" + version;
    // The line is 255 + 2 + 255 + 2 + 86 = 600 bytes long.
    ASSERT_GT(package.size(), 590u);
    // A long comment whose tail would read as a package line if the line
    // were cut into pieces, and a long setting line.
    const std::string comment = "#" + std::string(600, ' ') + "x::y::z";
    const std::string setting = "uid = " + std::string(600, ' ') + "77";
    Parsed p = parse(comment + "\n" + package + "\n" + setting + "\n");
    EXPECT_EQ(p.uid, 77);
    EXPECT_EQ(p.entries, (std::vector<Entry>{{repo, name, version}}));
}

TEST(ParseIndex, ReadsFromTheCurrentPositionAndLeavesTheStreamOpen)
{
    std::string text = "skipped::line::1\nkept::line::2\n";
    FILE *stream = ::fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(stream, nullptr);
    char first[64];
    // Consumes the first line, so parsing has to start at the second without rewinding.
    ASSERT_NE(std::fgets(first, sizeof first, stream), nullptr);
    zv_index idx;
    EXPECT_EQ(zv_parse_index(&idx, stream), 0);
    // Fatal on failure, because entries[0] is read next.
    ASSERT_EQ(idx.count, 1u);
    EXPECT_STREQ(idx.entries[0].repo, "kept");
    EXPECT_EQ(std::fseek(stream, 0, SEEK_SET), 0); // still open
    std::fclose(stream);
    zv_free_index(&idx);
}

TEST(FreeIndex, KeepsSettingsAndAcceptsAnEmptyRecord)
{
    zv_index idx{1000, 3, nullptr, 0};
    zv_free_index(&idx);
    EXPECT_EQ(idx.uid, 1000);
    EXPECT_EQ(idx.listed, 3);
    EXPECT_EQ(idx.entries, nullptr);
    EXPECT_EQ(idx.count, 0u);
    zv_free_index(nullptr);
}
