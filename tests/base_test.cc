// The base toolkit's rules that several callers share.
#include <gtest/gtest.h>
#include <string>
#include <utility>

#include "base/line_safe.h"
#include "domain/layout.h"
#include "base/path_buffer.h"
#include "domain/version_dir.h"

namespace {

// Compares small string and path helpers with fixed expected text: a directory name built from a
// name and version and split again, internal paths against exported constants, and text escaped
// for one line of output. The tests share no state, so their order is free. Table-driven tests
// stream the input into the failure message to identify the row.
TEST(VersionDir, FormatsNameAndVersion)
{
    zv::Path name;
    zv_semver v{1, 22, 333, nullptr};
    EXPECT_STREQ(zv::format_version_dir(name, "tool", v).c_str(), "tool-1.22.333");
}

TEST(VersionDir, ReadsTheVersionBackComparedOrByCount)
{
    struct Case {
        const char *entry;
        const char *compared; // nullptr: no version
        const char *by_count;
    } cases[] = {
        {"foo-1.2.3", "1.2.3", "1.2.3"},
        {"foobar-9", nullptr, "ar-9"}, // four bytes dropped by count alone
        {"foo-", nullptr, nullptr},
        {"foo", nullptr, nullptr},
        {"fo", nullptr, nullptr},
        {"foo_1.0", nullptr, "1.0"},
    };
    for (const Case &c : cases) {
        const char *compared = zv::version_in_dir_name(c.entry, "foo");
        const char *by_count = zv::version_in_dir_name(c.entry, "foo", zv::VersionPrefix::ByCount);
        // Null becomes "(none)" because a std::string cannot be built from a null pointer.
        EXPECT_EQ(compared ? std::string(compared) : "(none)", c.compared ? c.compared : "(none)")
            << c.entry;
        EXPECT_EQ(by_count ? std::string(by_count) : "(none)", c.by_count ? c.by_count : "(none)")
            << c.entry;
    }
}

// The internal layout and the exported constants name the same places.
TEST(Layout, AgreesWithTheExportedConstants)
{
    EXPECT_STREQ(zv::layout::kRoot, zv_root.path);
    EXPECT_STREQ(zv::layout::kUsr, zv_usr.path);
    EXPECT_STREQ(zv::layout::kSys, zv_sys.path);
    EXPECT_STREQ(zv::layout::kUsrIndex, zv_usr_index.path);
    EXPECT_STREQ(zv::layout::kUsrStore, zv_usr_store.path);
    EXPECT_STREQ(zv::layout::kSysIndex, zv_sys_index.path);
    EXPECT_STREQ(zv::layout::kSysStore, zv_sys_store.path);
    zv::Path old;
    zv::layout::old_dir_path(ZV_SCOPE_USR, 1000, old);
    EXPECT_STREQ(old.c_str(), "/zarvane/usr/old/1000");
    // The same buffer is reused, so the call must replace the longer earlier path; the system
    // scope adds no uid component.
    zv::layout::old_dir_path(ZV_SCOPE_SYS, 0, old);
    EXPECT_STREQ(old.c_str(), "/zarvane/sys/old");
}


// One line of plain output: control bytes, "\\" and whatever is not UTF-8
// as \xHH, every valid sequence as it is.
TEST(LineSafe, EscapesControlBytesAndWhatIsNotUtf8)
{
    // The last rows are well-formed in shape only: c0 af is "/" in two bytes, ed a0 80 is U+D800,
    // f4 90 80 80 is U+110000.
    const std::pair<const char *, const char *> cases[] = {
        {"plain/path-1.0", "plain/path-1.0"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6"},
        {"tab\tnew\nline\x7f\\", "tab\\x09new\\x0aline\\x7f\\x5c"},
        {"stray \xff and \x80", "stray \\xff and \\x80"},
        {"cut \xc3", "cut \\xc3"},
        {"cut \xe2\x9c then", "cut \\xe2\\x9c then"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
    };
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(zv::line_safe(text), shown) << text;
}

} // namespace
