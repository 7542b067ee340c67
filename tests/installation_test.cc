// Installation into a prefix, as users and packagers do it: the installed
// tools run, and programs build against the installed library through
// pkg-config and through find_package, with nothing in the environment
// that points at the prefix.
#include <gtest/gtest.h>
#include <unistd.h>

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

} // namespace
