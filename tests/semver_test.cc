// Version records and the reading of version texts.
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "zarvane.h"

namespace {

struct VersionCase {
    std::optional<std::string> text; // nullopt: a null text
    int32_t major, minor, patch;
    const char *prerelease; // nullptr: no prerelease
};

std::string describe(const VersionCase &c)
{
    return c.text ? "\"" + *c.text + "\"" : std::string("(null text)");
}

} // namespace

TEST(ParseSemver, VersionTexts)
{
    const std::string seventy = "1.2.3" + std::string(60, 'a') + "-" + "tail";
    ASSERT_EQ(seventy.size(), 70u);
    ASSERT_EQ(seventy.find('-'), 65u); // the 66th character

    const VersionCase cases[] = {
        {"1.2.3", 1, 2, 3, nullptr},
        {"1.2", 1, 2, 0, nullptr},
        {"7", 7, 0, 0, nullptr},
        {"", 0, 0, 0, nullptr},
        {std::nullopt, 0, 0, 0, nullptr},
        {"v1.2.3", 0, 0, 0, nullptr},
        {"1.2.3-rc1", 1, 2, 3, "rc1"},
        {"1.2.3-", 1, 2, 3, ""},
        {"1.2.3-a-b", 1, 2, 3, "a-b"},
        {"-1.2.3", 0, 0, 0, "1.2.3"},
        {"-", 0, 0, 0, ""},
        {"1.2.3.4", 1, 2, 3, nullptr},
        {"1.x.3", 1, 0, 0, nullptr},
        {"1..3", 1, 0, 0, nullptr},
        {"1.2.3abc", 1, 2, 3, nullptr},
        {"0010.02.0", 10, 2, 0, nullptr},
        {seventy, 1, 2, 3, nullptr},
        // "%d" skips white space before a number but a "." must follow it
        // at once.
        {" 1.\t2.\n3", 1, 2, 3, nullptr},
        {"1 .2.3", 1, 0, 0, nullptr},
        // A "+" sign is accepted; a sign without digits ends the reading.
        {"+1.+2.+3", 1, 2, 3, nullptr},
        {"1.+.3", 1, 0, 0, nullptr},
        {"+", 0, 0, 0, nullptr},
        {"1.2-+3", 1, 2, 0, "+3"},
        // Numbers beyond the int32 range are saturated.
        {"2147483647.2147483648.99999999999999999999999", INT32_MAX, INT32_MAX, INT32_MAX,
         nullptr},
        {"+4294967296.0.1", INT32_MAX, 0, 1, nullptr},
    };
    for (const auto &c : cases) {
        zv_semver v = zv_parse_semver(c.text ? c.text->c_str() : nullptr);
        EXPECT_EQ(v.major, c.major) << describe(c);
        EXPECT_EQ(v.minor, c.minor) << describe(c);
        EXPECT_EQ(v.patch, c.patch) << describe(c);
        if (c.prerelease)
            EXPECT_STREQ(v.prerelease, c.prerelease) << describe(c);
        else
            EXPECT_EQ(v.prerelease, nullptr) << describe(c);
        zv_free_semver(&v);
    }
}

TEST(ParseSemver, OnlyTheFirst63CharactersAreRead)
{
    // A "-" as the 63rd character still starts an (empty) prerelease.
    std::string text = "1.2." + std::string(58, '0') + "-x";
    ASSERT_EQ(text.find('-'), 62u);
    zv_semver v = zv_parse_semver(text.c_str());
    EXPECT_EQ(v.patch, 0);
    EXPECT_STREQ(v.prerelease, "");
    zv_free_semver(&v);

    // The prerelease is cut where the working copy ends.
    text = "4-" + std::string(61, 'p') + "qqq";
    v = zv_parse_semver(text.c_str());
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(std::string(v.prerelease), std::string(61, 'p'));
    zv_free_semver(&v);

    // The numbers too: digits past the 63rd character are not seen.
    text = "1.2." + std::string(59, '0') + "5";
    ASSERT_EQ(text.size(), 64u);
    v = zv_parse_semver(text.c_str());
    EXPECT_EQ(v.patch, 0);
    zv_free_semver(&v);
}

TEST(Pkgver, NumbersWithoutPrerelease)
{
    zv_semver v = zv_pkgver(2, 0, 11);
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 0);
    EXPECT_EQ(v.patch, 11);
    EXPECT_EQ(v.prerelease, nullptr);

    v = zv_pkgver(-1, INT32_MIN, INT32_MAX);
    EXPECT_EQ(v.major, -1);
    EXPECT_EQ(v.minor, INT32_MIN);
    EXPECT_EQ(v.patch, INT32_MAX);
}

TEST(FreeSemver, ReleasesOnlyThePrerelease)
{
    zv_semver v = zv_parse_semver("3.4.5-beta");
    char *prerelease = v.prerelease;
    zv_free_semver(&v);
    // Numbers and the (released) pointer are left alone.
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 4);
    EXPECT_EQ(v.patch, 5);
    EXPECT_EQ(v.prerelease, prerelease);

    zv_semver plain = zv_pkgver(1, 1, 1);
    zv_free_semver(&plain);
    zv_free_semver(nullptr);
}
