// How the tools speak: their own errors and warnings on standard error and
// results on standard output, colour only on a terminal without NO_COLOR,
// the usage status 2, --help and --version everywhere, and a progress
// line on a terminal only. Terminals are pseudo-terminals.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"

using namespace zvtest;

namespace {

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing \"" << (part) << "\" in:\n" << (text)
#define EXPECT_LACKS(text, part) EXPECT_FALSE(contains(text, part)) << "unexpected \"" << (part) << "\" in:\n" << (text)

const char *const kAllTools[] = {"zvpkg", "zvsys", "zvstore", "zvpack", "zvquery", "zvrepo", "zvget"};
const std::string kEsc = "\x1b[";

class ToolOutput : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
    }

    // A package whose payload is large enough that its work is long:
    // 2 MiB in 8 files.
    static PackageSource large()
    {
        PackageSource src;
        src.name = "zvlarge";
        for (int i = 0; i < 8; ++i)
            src.files.push_back({"share/zvlarge/part" + std::to_string(i),
                                 std::string(256 * 1024, static_cast<char>('a' + i))});
        return src;
    }

    static ToolOptions on_terminal(bool out, bool err, std::vector<std::string> env = {})
    {
        ToolOptions options;
        options.stdout_terminal = out;
        options.stderr_terminal = err;
        options.env.insert(options.env.end(), env.begin(), env.end());
        return options;
    }
};

// A failure of each tool: one line on standard error, nothing on standard
// output, exit 1; the mark is coloured only where standard error is a
// terminal and NO_COLOR is unset or empty.
TEST_F(ToolOutput, FailuresGoToStandardErrorColouredOnlyOnATerminal)
{
    mkdirs("/tmp/junkdir");
    write_file("/tmp/junk", "not an archive");
    struct Failure {
        const char *tool;
        std::vector<std::string> args;
        const char *message;
    };
    const Failure failures[] = {
        {"zvpkg", {"-f", "/tmp/junk"}, "The istore of uid 1000 does not exist"},
        {"zvsys", {"-f", "/tmp/junk"}, "Cannot use /tmp/junk"},
        {"zvstore", {"-s", "1000"}, "The istore of uid 1000 does not exist"},
        {"zvpack", {"/tmp/junkdir"}, "Cannot read the manifest /tmp/junkdir/manifest.zvpm.cfg"},
        {"zvquery", {"-i", "/tmp/junk"}, "/tmp/junk cannot be opened as a gzip-compressed tar"},
        {"zvrepo", {"/tmp/junkdir", "/tmp/junk"}, "[x] Cannot add /tmp/junk: "},
        {"zvget", {"--config", "/tmp/junkdir", "hello"},
         "[x] No repositories are configured in /tmp/junkdir/repositories\n"},
    };
    struct Setting {
        bool terminal;
        std::vector<std::string> env;
        bool coloured;
    };
    const Setting settings[] = {
        {false, {}, false},
        {true, {}, true},
        {true, {"NO_COLOR=1"}, false},
        {true, {"NO_COLOR="}, true},
    };
    for (const Failure &f : failures) {
        for (const Setting &setting : settings) {
            SCOPED_TRACE(std::string(f.tool) + (setting.terminal ? " on a terminal" : " on a file") +
                         (setting.env.empty() ? "" : " with " + setting.env[0]));
            ToolRun run = run_tool(f.tool, f.args, on_terminal(false, setting.terminal, setting.env));
            EXPECT_EQ(run.status, 1) << run;
            EXPECT_EQ(run.out, "");
            EXPECT_HAS(strip_escapes(run.err), f.message);
            EXPECT_EQ(run.err.rfind(setting.coloured ? kEsc + "31m" : "[x] ", 0), 0u) << run;
            EXPECT_EQ(contains(run.err, kEsc), setting.coloured) << run;
        }
    }
}

// Results on standard output, coloured only when it is a terminal, while
// standard error's own setting is its own.
TEST_F(ToolOutput, ResultsGoToStandardOutputColouredOnlyOnATerminal)
{
    PackageSource small;
    small.name = "zvsmall";
    std::string dir = write_package_source(small);
    ToolRun piped = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"}, on_terminal(false, true));
    EXPECT_EQ(piped.status, 0) << piped;
    EXPECT_EQ(piped.out, "[*] Built demo/zvsmall 1.0.0 as /tmp/pkgs/zvsmall-1.0.0.tar.gz\n");
    ToolRun shown = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"}, on_terminal(true, false));
    EXPECT_EQ(shown.status, 0) << shown;
    EXPECT_EQ(shown.out, "\x1b[32m\x1b[1m[*]\x1b[0m\x1b[m Built demo/zvsmall 1.0.0 as "
                         "/tmp/pkgs/zvsmall-1.0.0.tar.gz\n");
    EXPECT_EQ(shown.err, "");
    ToolRun plain = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"}, on_terminal(true, false, {"NO_COLOR=yes"}));
    EXPECT_EQ(plain.out, piped.out);
}

TEST_F(ToolOutput, UsageErrorsExitTwoInEveryTool)
{
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {"zvpkg", {"-x", "hello", "hello"}, "the package hello is named twice"},
        {"zvsys", {"-x", "hello", "hello"}, "the package hello is named twice"},
        {"zvpkg", {"-x", "debian/jq"}, "'debian/jq' is not a package name: -x takes bare names, such "
                                       "as 'jq'"},
        {"zvpkg", {"-x", "/"}, "'/' is not a package name"},
        {"zvrepo", {"--frobnicate"}, "zvrepo: "},
        {"zvget", {"--frobnicate"}, "zvget: "},
        {"zvget", {}, "zvget: "},
    };
    for (const Case &c : cases) {
        ToolRun run = run_tool(c.tool, c.args);
        EXPECT_EQ(run.status, 2) << c.tool << " " << c.message << "\n" << run;
        EXPECT_HAS(run.err, std::string(c.tool) + ": ");
        EXPECT_HAS(run.err, c.message);
        EXPECT_EQ(run.out, "") << c.tool;
    }
}

// Every tool takes both forms; a tool whose help text the library holds
// prints that text first, exactly, and then only lines of its own.
TEST_F(ToolOutput, EveryToolTakesHelpAndVersionInBothForms)
{
    for (const char *tool : kAllTools) {
        for (const char *help : {"-h", "--help"}) {
            ToolRun run = run_tool(tool, {help});
            EXPECT_EQ(run.status, 0) << tool << " " << help << run;
            EXPECT_NE(run.out, "") << tool;
            EXPECT_EQ(run.err, "") << tool;
            EXPECT_LACKS(run.out, "unknown option");
        }
        for (const char *version : {"-v", "--version"}) {
            ToolRun run = run_tool(tool, {version});
            EXPECT_EQ(run.status, 0) << tool << " " << version << run;
            EXPECT_EQ(run.out, std::string(tool) + " 0.1.0\n");
        }
    }
    const std::string library_text =
        "zvsys: Manage the system package index\nusage: zvsys [-hv] [-fux PKG]\n\n"
        "{-h}\tShow this message\n{-v}\tShow the current version\n"
        "{-f} PKG...\tMerge a package into the system index\n{-u} PKG...\tUpgrade a merged package\n"
        "{-x} PKG...\tRemove a merged package\n\n\n\n";
    EXPECT_EQ(run_tool("zvsys", {"--help"}).out,
              library_text + "{--help}\tThe same as -h\n{--version}\tThe same as -v\n"
                             "{-b} OUTFILE\tBack up the system istore into OUTFILE\n"
                             "{-r} INFILE\tReplace the system istore with the backup INFILE\n"
                             "{-n --dry-run}\tShow what would be done and change nothing\n"
                             "{--nodeps}\tGo on despite unmet dependencies and dependents\n"
                             "{--downgrade}\tLet -u install an older version\n"
                             "{--env}\tPrint shell lines that put what is merged on PATH\n"
                             "{--rollback}\tUndo the last change (with -n: show what it would do)\n"
                             "{--forget}\tDrop what --rollback needs (the last change's old files)\n");
}

// The progress line: on standard error when it is a terminal, for
// packing, installation, backup and restore; never on a pipe, never with
// -V, and gone from the terminal before the result is printed.
TEST_F(ToolOutput, ProgressIsShownOnATerminalOnly)
{
    std::string dir = write_package_source(large());
    ToolRun packed = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"}, on_terminal(false, true));
    ASSERT_EQ(packed.status, 0) << packed;
    EXPECT_HAS(packed.err, "\rPacking zvlarge-1.0.0.tar.gz: ");
    EXPECT_HAS(packed.err, " KiB");
    EXPECT_EQ(packed.err.substr(packed.err.size() - 4), "\r\x1b[K") << packed;
    ToolRun quiet = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"});
    EXPECT_EQ(quiet.status, 0) << quiet;
    EXPECT_EQ(quiet.err, "");
    const std::string archive = "/tmp/pkgs/zvlarge-1.0.0.tar.gz";

    ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    ToolRun merged = run_tool("zvpkg", {"-f", archive}, on_terminal(false, true));
    ASSERT_EQ(merged.status, 0) << merged;
    EXPECT_HAS(merged.err, "\rInstalling demo/zvlarge 1.0.0: ");
    EXPECT_HAS(merged.err, " of ");
    EXPECT_HAS(merged.out, "Merged demo/zvlarge 1.0.0");

    ToolRun backed = run_tool("zvstore", {"-b", "1000", "/tmp/b.tar.gz"}, on_terminal(false, true));
    ASSERT_EQ(backed.status, 0) << backed;
    EXPECT_HAS(backed.err, "\rBacking up the istore of uid 1000: ");
    ASSERT_EQ(run_tool("zvstore", {"-x", "1000"}).status, 0);
    ToolRun restored = run_tool("zvstore", {"-r", "1000", "/tmp/b.tar.gz"}, on_terminal(false, true));
    ASSERT_EQ(restored.status, 0) << restored;
    EXPECT_HAS(restored.err, "\rRestoring the istore of uid 1000: ");

    // A pipe, and -V on a terminal: the detailed log only.
    ASSERT_EQ(run_tool("zvpkg", {"-x", "zvlarge"}).status, 0);
    ToolRun piped = run_tool("zvpkg", {"-f", archive});
    ASSERT_EQ(piped.status, 0) << piped;
    EXPECT_EQ(piped.err, "");
    ASSERT_EQ(run_tool("zvpkg", {"-x", "zvlarge"}).status, 0);
    ToolRun verbose = run_tool("zvpkg", {"-V", "-f", archive}, on_terminal(false, true));
    ASSERT_EQ(verbose.status, 0) << verbose;
    EXPECT_EQ(verbose.err, "");
    EXPECT_HAS(verbose.out, "Installing demo/zvlarge 1.0.0 from");
    ToolRun backup_piped = run_tool("zvstore", {"-b", "1000", "/tmp/c.tar.gz"});
    ASSERT_EQ(backup_piped.status, 0) << backup_piped;
    EXPECT_EQ(backup_piped.err, "");
}

} // namespace
