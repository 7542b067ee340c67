// How other projects use libzarvane. Installed into a prefix, as users
// and packagers do it: the installed tools run, and programs build against
// the installed library through pkg-config and through find_package, with
// nothing in the environment that points at the prefix. And as a part of
// another project's build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"

using namespace zvtest;

namespace {

// The install goes to a staging root (DESTDIR) first, so that a build
// configured with an absolute install directory can never write outside
// this test's /tmp; the prefix is then moved to where it says it is.
const std::string kStage = "/tmp/stage";
const std::string kPrefix = "/tmp/prefix";

// Runs a shell script in /tmp with no LD_LIBRARY_PATH, the variables below
// set, and `env` added.
ToolRun sh(const std::string &script, std::vector<std::string> env = {})
{
    ToolOptions options;
    options.cwd = "/tmp";
    options.env = {"CMAKE=" ZV_CMAKE_COMMAND, "CC=" ZV_C_COMPILER,
                   "SANITIZE_FLAGS=" ZV_CONSUMER_FLAGS, "SOURCE=" ZV_SOURCE_DIR,
                   "PREFIX=" + kPrefix};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return run_program("/bin/sh", "sh", {"-ec", "unset LD_LIBRARY_PATH DESTDIR\n" + script}, options);
}

class Installation : public testing::Test {
protected:
    void SetUp() override
    {
        if (!ZV_INSTALL_DIRS_RELATIVE)
            GTEST_SKIP() << "an install directory is configured as an absolute path";
        keep_build_dir_visible();
        // A checkout below /tmp: only the build tree is kept visible.
        if (::access(ZV_SOURCE_DIR "/CMakeLists.txt", R_OK) != 0)
            GTEST_SKIP() << "the source tree is hidden by the test's /tmp";
        ToolRun install = sh("DESTDIR=" + kStage + " \"$CMAKE\" --install \"$ZV_BUILD_DIR\" --prefix \"$PREFIX\"");
        ASSERT_EQ(install.status, 0) << install;
        // Nothing lands outside the prefix.
        ASSERT_EQ(list_dir(kStage), std::vector<std::string>{"tmp"});
        ASSERT_EQ(list_dir(kStage + "/tmp"), std::vector<std::string>{"prefix"});
        ASSERT_EQ(::rename((kStage + kPrefix).c_str(), kPrefix.c_str()), 0);
    }
    const std::string libdir = kPrefix + "/" ZV_INSTALL_LIBDIR;
};

TEST_F(Installation, PkgConfigNamesThePrefixGivenAtInstallTime)
{
    const std::string pc = read_file(libdir + "/pkgconfig/zarvane.pc");
    EXPECT_EQ(pc.substr(0, pc.find('\n') + 1), "prefix=" + kPrefix + "\n") << pc;

    ToolRun flags = sh("pkg-config --cflags --libs zarvane", {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"});
    EXPECT_EQ(flags.status, 0) << flags;
    EXPECT_NE(flags.out.find("-I" + kPrefix + "/include "), std::string::npos) << flags;
    EXPECT_NE(flags.out.find("-L" + libdir + " -lzarvane"), std::string::npos) << flags;

    ToolRun program = sh("$CC $SANITIZE_FLAGS -std=c11 -Wall -Werror \"$SOURCE/tests/consumer/consumer.c\" "
                         "$(pkg-config --cflags --libs zarvane) -o consumer\n"
                         "LD_LIBRARY_PATH=$(pkg-config --variable=libdir zarvane) ./consumer",
                         {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"});
    EXPECT_EQ(program.status, 0) << program;
    EXPECT_EQ(program.out, "1.2.3 rc1\n");

    // The embedding example builds from the installed headers and
    // pkg-config alone.
    ToolRun embed = sh("$CC $SANITIZE_FLAGS -std=c11 -Wall -Wextra -pedantic -Werror "
                       "-DZVEMBED_VERSION=\\\"$(pkg-config --modversion zarvane)\\\" "
                       "\"$SOURCE/examples/embed/zvembed.c\" $(pkg-config --cflags --libs zarvane) -o zvembed\n"
                       "LD_LIBRARY_PATH=$(pkg-config --variable=libdir zarvane) ./zvembed -v",
                       {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"});
    EXPECT_EQ(embed.status, 0) << embed;
    EXPECT_EQ(embed.out, "zvembed " ZV_VERSION "\n");
}

TEST_F(Installation, FindPackageGivesATargetThatLinks)
{
    ToolRun program = sh("\"$CMAKE\" -S \"$SOURCE/tests/consumer\" -B consumer -G Ninja "
                         "-DCMAKE_PREFIX_PATH=\"$PREFIX\" -DCMAKE_C_COMPILER=\"$CC\" "
                         "-DCMAKE_C_FLAGS=\"$SANITIZE_FLAGS\" -DCMAKE_EXE_LINKER_FLAGS=\"$SANITIZE_FLAGS\" "
                         ">/dev/null\n"
                         "\"$CMAKE\" --build consumer >/dev/null\n"
                         "./consumer/consumer");
    EXPECT_EQ(program.status, 0) << program;
    EXPECT_EQ(program.out, "1.2.3 rc1\n");
}

TEST_F(Installation, TheRepositoryClientBuildsThroughPkgConfig)
{
    const std::string path = "PKG_CONFIG_PATH=" + libdir + "/pkgconfig";
    ToolRun flags = sh("pkg-config --cflags --libs zarvane-repo", {path});
    EXPECT_EQ(flags.status, 0) << flags;
    EXPECT_NE(flags.out.find("-L" + libdir + " -lzarvane-repo -lzarvane"), std::string::npos) << flags;
    ToolRun program = sh("$CC $SANITIZE_FLAGS -std=c11 -Wall -Werror \"$SOURCE/tests/consumer/repo_consumer.c\" "
                         "$(pkg-config --cflags --libs zarvane-repo) -o repo_consumer\n"
                         "mkdir work-repo && cd work-repo\n"
                         "LD_LIBRARY_PATH=$(pkg-config --variable=libdir zarvane-repo) ../repo_consumer \"$PWD\"",
                         {path});
    EXPECT_EQ(program.status, 0) << program;
    EXPECT_EQ(program.out, "published serial 1\nloaded 0 packages, serial 1\n");
}

// Every installed tool finds the library of its own prefix.
TEST_F(Installation, ToolsRunWithoutLibraryPath)
{
    const std::vector<std::string> tools = list_dir(kPrefix + "/" ZV_INSTALL_BINDIR);
    EXPECT_FALSE(tools.empty());
    for (const std::string &tool : tools) {
        SCOPED_TRACE(tool);
        ToolRun version = sh("exec \"$PREFIX/" ZV_INSTALL_BINDIR "/$TOOL\" -v", {"TOOL=" + tool});
        EXPECT_EQ(version.status, 0) << version;
        EXPECT_EQ(version.out, tool + " " ZV_VERSION "\n");
        ToolRun libs = sh("ldd \"$PREFIX/" ZV_INSTALL_BINDIR "/$TOOL\"", {"TOOL=" + tool});
        EXPECT_NE(libs.out.find("libzarvane.so.0 => " + kPrefix + "/"), std::string::npos) << libs;
    }
}

// Built inside another project, libzarvane builds neither its tests nor
// its benchmark, and finds its own files.
TEST(Subproject, ConfiguresWithoutTestsFromItsOwnTree)
{
    keep_build_dir_visible();
    if (::access(ZV_SOURCE_DIR "/CMakeLists.txt", R_OK) != 0)
        GTEST_SKIP() << "the source tree is hidden by the test's /tmp";
    ToolRun configure = sh("\"$CMAKE\" -S \"$SOURCE/tests/subproject\" -B host -G Ninja "
                           "-DCMAKE_C_COMPILER=\"$CC\" -DZV_SOURCE=\"$SOURCE\"");
    EXPECT_EQ(configure.status, 0) << configure;
}

// Completes a command line with the installed completions, found the way
// bash-completion finds them; gives the candidates, one a line.
ToolRun complete(const std::string &line)
{
    const std::string dir = ZV_BASH_COMPLETION_DIR;
    const std::string user_dir = kPrefix + "/" + dir.substr(0, dir.rfind('/'));
    ToolOptions options;
    options.cwd = "/tmp/work";
    options.env = {"BASH_COMPLETION_USER_DIR=" + user_dir, "XDG_DATA_DIRS=/nonexistent",
                   "PATH=/tmp/fake-bin:/usr/bin:/bin"};
    return run_program("/bin/bash", "bash", {ZV_SOURCE_DIR "/tests/complete.bash", line}, options);
}

// Every installed tool has a completion that bash-completion loads, and the
// completions offer each tool's options and operands: package archives,
// directories, uids, and the names that zvquery lists as merged.
TEST_F(Installation, CompletionsForEveryTool)
{
    const std::string dir = ZV_BASH_COMPLETION_DIR;
    if (dir.size() < 12 || dir.compare(dir.size() - 12, 12, "/completions") != 0)
        GTEST_SKIP() << "completions are not installed where bash-completion looks";
    mkdirs("/tmp/work/sub");
    mkdirs("/tmp/fake-bin");
    for (const std::string &tool : list_dir(kPrefix + "/" ZV_INSTALL_BINDIR)) {
        ToolRun help = complete(tool + " --he");
        EXPECT_EQ(help.status, 0) << help;
        EXPECT_EQ(help.out, "--help\n") << tool;
    }

    write_file("/tmp/work/hello-1.0.0.tar.gz", "");
    write_file("/tmp/work/notes.txt", "");
    // zvquery's list, of the system istore with -s.
    write_file("/tmp/fake-bin/zvquery",
               "#!/bin/sh\n"
               "if [ \"$1\" = -s ]; then echo core/zvbase 2.0.0; exit; fi\n"
               "printf 'demo/zvhello 1.0.0\\ndemo/zvgreet 1.0.0\\n'\n",
               0755);
    struct Case {
        std::string line;
        std::string candidates;
    } cases[] = {
        {"zvpkg --me", "--merge\n"},
        {"zvpkg --ver", "--version\n--verbose\n"},
        {"zvpkg -f ", "hello-1.0.0.tar.gz\nsub\n"},
        {"zvpkg -Vu sub/../h", "sub/../hello-1.0.0.tar.gz\n"},
        {"zvpkg --remove zvh", "zvhello\n"},
        {"zvsys -x ", "zvbase\n"},
        {"zvstore --ba", "--backup\n"},
        {"zvstore -n 6553", "65534\n"},
        {"zvstore --new=6553", "65534\n"},
        {"zvstore -b 0 n", "notes.txt\n"},
        {"zvpack ", "sub\n"},
        {"zvpack -o s", "sub\n"},
        {"zvquery -i ", "hello-1.0.0.tar.gz\nsub\n"},
        {"zvquery --ow", "--owner\n"},
        {"zvquery -L zvh", "zvhello\n"},
        {"zvquery -s --package-info ", "zvbase\n"},
        {"zvstore -r 0 n", "notes.txt\n"},
        {"zvrepo --key", "--keygen\n"},
        {"zvget --upg", "--upgrade\n"},
    };
    for (const Case &c : cases) {
        ToolRun run = complete(c.line);
        EXPECT_EQ(run.status, 0) << c.line << "\n" << run;
        EXPECT_EQ(run.out, c.candidates) << c.line;
    }
}

// Every option a tool's help lists is offered when its completion is asked
// for options.
TEST_F(Installation, CompletionsOfferEveryOptionOfTheHelp)
{
    const std::string dir = ZV_BASH_COMPLETION_DIR;
    if (dir.size() < 12 || dir.compare(dir.size() - 12, 12, "/completions") != 0)
        GTEST_SKIP() << "completions are not installed where bash-completion looks";
    mkdirs("/tmp/work");
    for (const std::string &tool : list_dir(kPrefix + "/" ZV_INSTALL_BINDIR)) {
        ToolRun help = run_program(kPrefix + "/" ZV_INSTALL_BINDIR "/" + tool, tool, {"--help"});
        ASSERT_EQ(help.status, 0) << tool << help;
        std::string offered = "\n" + complete(tool + " -").out;
        // The option words of the help's option lines: "{-k --verify} ..."
        // and "  -U, --upgrade ...".
        std::istringstream lines(help.out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t start = line.find_first_not_of(' ');
            if (start == std::string::npos || (line[start] != '{' && line[start] != '-'))
                continue;
            std::istringstream words(line.substr(start));
            std::string word;
            while (words >> word) {
                word.erase(0, word.find_first_not_of("{"));
                while (!word.empty() && (word.back() == '}' || word.back() == ','))
                    word.pop_back();
                if (word.size() < 2 || word[0] != '-')
                    break;
                EXPECT_NE(offered.find("\n" + word + "\n"), std::string::npos)
                    << tool << " does not complete " << word << "; offered:" << offered;
            }
        }
    }
}

} // namespace
