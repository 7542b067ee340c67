// Console prefixes, log-file lines and level names.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

#include "support/sandbox.h"
#include "zarvane.h"

using zvtest::capture;

namespace {

// Checks the output of the message functions byte for byte, the level names, and the lines
// appended to a log file. Console tests capture what a call prints and compare it with a prefix
// built from a colour code and a mark. Checks that depend on environment variables run in a child
// process, so one test's locale or colour setting cannot reach the next. Log-file tests read the
// file back and check fixed columns, because the time in each line varies.
const std::string ESC = "\x1b";

// The colour comes first, then bold, the mark, two resets and one space. prefix("34", "[i]") gives
// ESC[34m ESC[1m [i] ESC[0m ESC[m and the space, without the gaps shown here.
std::string prefix(const char *colour, const char *mark)
{
    return ESC + "[" + colour + "m" + ESC + "[1m" + mark + ESC + "[0m" + ESC + "[m ";
}

// Runs fn in a child whose environment names `locale` for LC_ALL, so that
// the locale each message sets stays inside the child.
std::string printed_with_locale(const char *locale, void (*fn)())
{
    std::string out;
    int rc = zvtest::run_in_child([&] {
        ::unsetenv("LANG");
        ::unsetenv("LC_CTYPE");
        // LC_ALL overrides the other locale variables. With a null locale all three are gone, so
        // the environment names no locale at all.
        if (locale)
            ::setenv("LC_ALL", locale, 1);
        else
            ::unsetenv("LC_ALL");
        std::string o = capture(fn).out;
        // The child's memory is its own, so the captured text comes back through a file.
        zvtest::write_file("/tmp/out", o);
        return 0;
    });
    // EXPECT rather than ASSERT: a fatal assertion can only be used in a function returning void.
    EXPECT_EQ(rc, 0);
    return zvtest::read_file("/tmp/out");
}

// The pipeline's status is that of grep, so 0 means a line matched. The pattern is anchored and
// ignores case: C.UTF-8 and C.utf8 match, en_US.UTF-8 does not.
bool have_utf8_locale()
{
    return std::system("locale -a 2>/dev/null | grep -qiE '^C\\.utf-?8$'") == 0;
}

} // namespace

TEST(ConsoleMessage, PrefixBytesOfEveryType)
{
    // LG_SUCCESS has its own test because its mark varies with the character set. The values 4 and
    // 0xFFFFFFFF stand for unknown types, which get a bare [?] without colour codes.
    struct Case {
        uint32_t type;
        std::string prefix;
    } cases[] = {
        {LG_INFO, prefix("34", "[i]")},
        {LG_WARN, prefix("33", "[!]")},
        {LG_ERROR, prefix("31", "[x]")},
        {4, "[?] "},
        {0xFFFFFFFFu, "[?] "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(capture([&] { lg_printf(c.type, "hello %d", 7); }).out, c.prefix + "hello 7\n")
            << "type " << c.type;
        // Same prefix, but no newline is added.
        EXPECT_EQ(capture([&] { lg_printf_no_newline(c.type, "x"); }).out, c.prefix + "x");
    }
}

TEST(ConsoleMessage, SuccessMarkFollowsTheCharacterSet)
{
    const std::string ascii = prefix("32", "[*]") + "done\n";
    EXPECT_EQ(printed_with_locale(nullptr, [] { lg_printf(LG_SUCCESS, "done"); }), ascii);
    EXPECT_EQ(printed_with_locale("C", [] { lg_printf(LG_SUCCESS, "done"); }), ascii);
    // A locale name that does not exist must end at the ASCII mark, not in an error.
    EXPECT_EQ(printed_with_locale("no_SUCH.locale", [] { lg_printf(LG_SUCCESS, "done"); }), ascii);
    // The skip comes after the checks that need no UTF-8 locale, so those run on every machine.
    if (!have_utf8_locale())
        GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    // The colour codes stay the same; only the asterisk between the brackets becomes a three-byte
    // UTF-8 character.
    EXPECT_EQ(printed_with_locale("C.UTF-8", [] { lg_printf(LG_SUCCESS, "done"); }),
              prefix("32", "[\xe2\x9c\x93]") + "done\n");
    // The other types do not depend on the character set.
    EXPECT_EQ(printed_with_locale("C.UTF-8", [] { lg_printf(LG_ERROR, "e"); }),
              prefix("31", "[x]") + "e\n");
}

TEST(ConsoleMessage, NoColourLeavesThePlainMarks)
{
    // Runs in a child: the environment change stays there.
    int rc = zvtest::run_in_child([] {
        ::unsetenv("LANG");
        ::unsetenv("LC_CTYPE");
        ::unsetenv("LC_ALL");
        struct Case {
            const char *value;
            std::string out;
        } cases[] = {
            {"1", "[i] a[!] b[x] c[*] d[?] e\n"},
            {"anything", "[i] a[!] b[x] c[*] d[?] e\n"},
            // Empty counts as unset: the marks keep their colour.
            {"", prefix("34", "[i]") + "a" + prefix("33", "[!]") + "b" + prefix("31", "[x]") +
                     "c" + prefix("32", "[*]") + "d[?] e\n"},
        };
        // One child goes through all the values, so a setting remembered from the first message
        // would fail the last case.
        for (const Case &c : cases) {
            ::setenv("NO_COLOR", c.value, 1);
            std::string out = capture([] {
                                  lg_printf_no_newline(LG_INFO, "a");
                                  lg_printf_no_newline(LG_WARN, "b");
                                  lg_printf_no_newline(LG_ERROR, "c");
                                  lg_printf_no_newline(LG_SUCCESS, "d");
                                  // Type 7 is unknown and never coloured, so its part is the same
                                  // in every case. Only this call ends the line.
                                  lg_printf(7, "e");
                              }).out;
            // The verdict leaves the child as its return value, with the details on stderr; 1
            // makes the check on rc fail.
            if (out != c.out) {
                std::fprintf(stderr, "NO_COLOR='%s': got '%s'\n", c.value, out.c_str());
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ConsoleMessage, LayoutOfLinesAndFormats)
{
    // Each call writes its own prefix, even when the line is still open from the call before.
    EXPECT_EQ(capture([] {
                  lg_printf_no_newline(LG_INFO, "first ");
                  lg_printf(LG_WARN, "second");
              }).out,
              prefix("34", "[i]") + "first " + prefix("33", "[!]") + "second\n");
    // The prefix belongs to the message, not to the line: text after an embedded newline gets
    // none.
    EXPECT_EQ(capture([] { lg_printf(LG_ERROR, "a\nb"); }).out, prefix("31", "[x]") + "a\nb\n");
    EXPECT_EQ(capture([] { lg_printf(4, "%s", ""); }).out, "[?] \n");
    EXPECT_EQ(capture([] { lg_printf_no_newline(4, "%s", ""); }).out, "[?] ");
    // The text is treated as a format even without arguments, so %% prints one percent sign.
    EXPECT_EQ(capture([] { lg_printf(4, "100%% plain"); }).out, "[?] 100% plain\n");
}

TEST(LevelNames, EveryPriority)
{
    // The index is the syslog priority, from LOG_EMERG at 0 to LOG_DEBUG at 7, so the order
    // matters.
    const char *names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARN", "NOTICE", "INFO", "DEBUG"};
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(p2s(i), names[i]);
    // The nearest values outside the range on either side.
    EXPECT_STREQ(p2s(8), "UNKNOWN");
    EXPECT_STREQ(p2s(-1), "UNKNOWN");
}

TEST(LogFile, LinesAreAppendedWithTimeAndLevel)
{
    // The earlier line, nine bytes with its newline, must survive both calls.
    zvtest::write_file("/tmp/app.log", "existing\n");
    lg_log(false, "/tmp/app.log", LOG_INFO, "started %s", "ok");
    lg_log(false, "/tmp/app.log", 9, "odd");
    std::string text = zvtest::read_file("/tmp/app.log");
    ASSERT_EQ(text.substr(0, 9), "existing\n");
    std::string lines = text.substr(9);
    // "[YYYY-MM-DD HH:MM:SS] [INFO] started ok\n"
    ASSERT_GE(lines.size(), 22u);
    EXPECT_EQ(lines[0], '[');
    EXPECT_EQ(lines[5], '-');
    EXPECT_EQ(lines[8], '-');
    EXPECT_EQ(lines[11], ' ');
    EXPECT_EQ(lines[14], ':');
    EXPECT_EQ(lines[17], ':');
    // Column 20 is the bracket closing the time. The 23 characters from there run through the
    // first newline into the next line's "[20", which shows that the entries follow each other
    // directly and holds for years 2000 to 2099.
    EXPECT_EQ(lines.substr(20, 23), "] [INFO] started ok\n[20");
    size_t second = lines.find('\n') + 1;
    EXPECT_EQ(lines.substr(second + 20), "] [UNKNOWN] odd\n");
}

TEST(LogFile, UnopenableFileReportsFopenOnly)
{
    // The parent directory is missing, so the open fails. The error goes to stderr in perror's
    // form, the message itself is dropped, and no directory is created.
    auto c = capture([] { lg_log(true, "/tmp/missing/dir/app.log", LOG_ERR, "lost"); });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "fopen: No such file or directory\n");
    EXPECT_FALSE(zvtest::exists("/tmp/missing"));
}
