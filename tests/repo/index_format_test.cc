// The index format: what the parser accepts, what it refuses, and that
// what the writer writes reads back unchanged.
#include <gtest/gtest.h>

#include "index_format.h"

using namespace zvrepo;

namespace {

// The cases below have the parser refuse these three lines when two are swapped or one is missing.
// The text ends in a newline, so a test can append package lines to it directly.
const std::string kHeader = "zvrepo-index 1\nserial 7\nvalid-until 1800000000\n";
// Sixty-four lower-case hexadecimal digits, the form of checksum the parser accepts; the same
// length in upper case is refused below. It belongs to no real file, since parsing sees the index
// text alone.
const std::string kSha(64, 'a');

// Builds one package line of ten tab-separated fields, with the size fixed at 123 and the checksum
// at kSha. An empty relation list is written "-", because an empty field is refused. Nothing is
// checked or escaped, so a test can pass a bad value through to the parser.
std::string line(const std::string &repo, const std::string &name, const std::string &version,
                 const std::string &file, const std::string &deps = "-",
                 const std::string &confs = "-", const std::string &desc = "a package")
{
    return "pkg\t" + repo + "\t" + name + "\t" + version + "\t" + file + "\t123\t" + kSha + "\t" +
           deps + "\t" + confs + "\t" + desc + "\n";
}

TEST(IndexFormat, ReadsHeaderAndEntries)
{
    Index index;
    std::string error;
    // The first entry fills both relation lists and the second leaves them at "-", so the two
    // forms go through the parser and the writer together. The comma in the description must not
    // split it as it splits a relation list.
    std::string text = kHeader + line("core", "hello", "1.2.3-rc.1", "hello.zvpkg", "lib>=1.0.0,b>=0.0.1",
                                      "old,older", "Says hello, twice") +
                       line("core", "lib", "1.0.0", "lib.zvpkg");
    ASSERT_TRUE(parse_index(text, index, error)) << error;
    EXPECT_EQ(index.serial, 7u);
    EXPECT_EQ(index.valid_until, 1800000000);
    // Stops the test when the count is wrong, as entries[0] is read next; the assertion on deps
    // guards deps[1] in the same way.
    ASSERT_EQ(index.entries.size(), 2u);
    const IndexEntry &e = index.entries[0];
    EXPECT_EQ(e.version.text(), "1.2.3-rc.1");
    ASSERT_EQ(e.deps.size(), 2u);
    EXPECT_EQ(e.deps[1].name, "b");
    EXPECT_EQ(e.deps[1].version.text(), "0.0.1");
    EXPECT_EQ(e.conflicts, (std::vector<std::string>{"old", "older"}));
    EXPECT_EQ(e.description, "Says hello, twice");
    EXPECT_EQ(e.size, 123u);
    // The round trip is compared byte for byte, so the input has to be written just as the writer
    // would write it, tabs, "-" and entry order included.
    EXPECT_EQ(format_index(index), text);
}

TEST(IndexFormat, RefusesWhatItDoesNotKnow)
{
    // A good line for the cases that spoil it from outside: one cuts its newline and adds a field,
    // and two follow it with a second line that repeats either the package or the file name, but
    // not both.
    const std::string ok = line("core", "hello", "1.0.0", "hello.zvpkg");
    struct Case {
        const char *what;
        // A std::string rather than a C string, so that the case with NUL bytes reaches the parser
        // at its full length.
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no final newline", kHeader.substr(0, kHeader.size() - 1)},
        {"wrong magic", "zvrepo-index 2\nserial 1\nvalid-until 1\n"},
        {"serial with a sign", "zvrepo-index 1\nserial +1\nvalid-until 1\n"},
        {"serial with a leading zero", "zvrepo-index 1\nserial 01\nvalid-until 1\n"},
        {"serial too large", "zvrepo-index 1\nserial 99999999999999999999\nvalid-until 1\n"},
        {"header out of order", "zvrepo-index 1\nvalid-until 1\nserial 1\n"},
        {"missing header", "zvrepo-index 1\nserial 1\n"},
        {"name with a slash", kHeader + line("core", "a/b", "1.0.0", "f")},
        {"name ..", kHeader + line("core", "..", "1.0.0", "f")},
        {"name with ::", kHeader + line("core", "a::b", "1.0.0", "f")},
        {"name with a control character", kHeader + line("core", "a\x01", "1.0.0", "f")},
        {"name with a carriage return", kHeader + line("core", "a\r", "1.0.0", "f")},
        // A C caller would see "s": the index could list one package twice.
        {"name with a NUL byte", kHeader + line("core", std::string("s\0\0\0", 4), "1.0.0", "f")},
        {"empty name", kHeader + line("core", "", "1.0.0", "f")},
        {"repository with a slash", kHeader + line("co/re", "a", "1.0.0", "f")},
        {"repository with ::", kHeader + line("co::re", "a", "1.0.0", "f")},
        {"file name with a slash", kHeader + line("core", "a", "1.0.0", "../f")},
        {"file name ..", kHeader + line("core", "a", "1.0.0", "..")},
        {"two-part version", kHeader + line("core", "a", "1.0", "f")},
        {"version with a letter", kHeader + line("core", "a", "v1.0.0", "f")},
        {"prerelease with a dash", kHeader + line("core", "a", "1.0.0-a-b", "f")},
        {"prerelease with a tilde", kHeader + line("core", "a", "1.0.0-a~b", "f")},
        {"dependency without a version", kHeader + line("core", "a", "1.0.0", "f", "b")},
        {"dependency with a slash", kHeader + line("core", "a", "1.0.0", "f", "../b>=1.0.0")},
        {"conflict with ::", kHeader + line("core", "a", "1.0.0", "f", "-", "x::y")},
        {"empty relation list", kHeader + line("core", "a", "1.0.0", "f", "")},
        {"description with a control character", kHeader + line("core", "a", "1.0.0", "f", "-", "-", "a\x1b[2J")},
        {"description too long", kHeader + line("core", "a", "1.0.0", "f", "-", "-", std::string(5000, 'x'))},
        {"too few fields", kHeader + "pkg\tcore\ta\t1.0.0\n"},
        {"a field too many", kHeader + ok.substr(0, ok.size() - 1) + "\textra\n"},
        {"unknown line", kHeader + "package\tcore\n"},
        {"short checksum", kHeader + "pkg\tcore\ta\t1.0.0\tf\t1\tabc\t-\t-\td\n"},
        {"upper-case checksum", kHeader + "pkg\tcore\ta\t1.0.0\tf\t1\t" + std::string(64, 'A') + "\t-\t-\td\n"},
        {"size with a sign", kHeader + "pkg\tcore\ta\t1.0.0\tf\t-1\t" + kSha + "\t-\t-\td\n"},
        {"the same package twice", kHeader + ok + line("core", "hello", "1.0.0", "other")},
        {"the same file twice", kHeader + ok + line("core", "other", "1.0.0", "hello.zvpkg")},
        {"overlong line", kHeader + line("core", "a", "1.0.0", "f", "-", "-", "") .insert(20, std::string(70000, 'x'))},
    };
    for (const Case &c : cases) {
        // Fresh for each case, so a message or an entry left by the case before cannot decide this
        // one. Where the header is good and a package line is bad, serial would still be 7 if the
        // parser left what it had read.
        Index index;
        std::string error;
        EXPECT_FALSE(parse_index(c.text, index, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        // Nothing of a refused index is left, its header included.
        EXPECT_TRUE(index.entries.empty() && index.serial == 0 && index.valid_until == 0) << c.what;
    }
}

TEST(IndexFormat, RefusesAnOversizedIndexBeforeReadingIt)
{
    // Exceeds the cap by exactly the length of the header.
    std::string text = kHeader + std::string(kMaxIndexBytes, '\n');
    Index index;
    std::string error;
    EXPECT_FALSE(parse_index(text, index, error));
    // The reason is checked as well as the refusal, so an error about one of the blank lines would
    // not pass for the size cap.
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

TEST(IndexFormat, OrdersVersionsAsThePackageModel)
{
    // Comparing as plain text would put "1.0.0" before "1.0.0-beta", being its prefix; here the
    // prerelease comes before its release.
    const char *ascending[] = {"0.9.9", "1.0.0-alpha", "1.0.0-beta", "1.0.0", "1.0.1", "1.10.0", "10.0.0"};
    // Compares neighbours, six pairs for seven versions. The parsed versions are dereferenced
    // unchecked, so a text added to the list must be a valid version.
    for (size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_LT(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])), 0)
            << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_versions(*parse_version("1.2.3"), *parse_version("1.2.3")), 0);
}

} // namespace
