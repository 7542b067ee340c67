// The base toolkit's rules that several callers share.
#include <gtest/gtest.h>
#include <string>

#include "base/path_buffer.h"
#include "base/version_dir.h"

namespace {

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
        EXPECT_EQ(compared ? std::string(compared) : "(none)", c.compared ? c.compared : "(none)")
            << c.entry;
        EXPECT_EQ(by_count ? std::string(by_count) : "(none)", c.by_count ? c.by_count : "(none)")
            << c.entry;
    }
}

} // namespace
