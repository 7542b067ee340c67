// `zvpkg --env` and `zvsys --env`: the shell lines that make what the
// links trees publish runnable, a program finding its own library there.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"

using namespace zvtest;

namespace {

const std::string kUserLinks = "/zarvane/usr/links/1000";
const std::string kSysLinks = "/zarvane/sys/links";

class ShellEnv : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        ToolRun made = run_tool("zvstore", {"-n", "1000"});
        ASSERT_EQ(made.status, 0) << made;
    }

    // Runs `script` with /bin/sh as uid 1000 (or root), with the tools on
    // PATH first and `env` added.
    static ToolRun shell(const std::string &script, std::vector<std::string> env = {},
                         int uid = 1000)
    {
        ToolOptions options;
        options.env = std::move(env);
        options.as_uid = uid;
        std::string tools = tool_path("zvpkg");
        tools.erase(tools.rfind('/'));
        return run_program("/bin/sh", "sh", {"-c", "PATH=" + tools + ":$PATH; " + script}, options);
    }

    // The package "envtest": bin/zvenvprog, which links libzvenv.so.1, and
    // the library with its soname link, in the multiarch directory.
    std::string pack_program_and_library()
    {
        std::string arch = ZV_LIB_ARCH;
        std::string libdir = "usr/lib" + (arch.empty() ? "" : "/" + arch);
        PackageSource src{"envtest", "1.0.0", "demo", "", {}};
        src.files.push_back({"usr/bin/zvenvprog", read_file(ZV_ENV_PROG), 0755});
        src.files.push_back({libdir + "/libzvenv.so.1.0.0", read_file(ZV_ENV_LIB), 0755});
        std::string dir = write_package_source(src);
        std::filesystem::create_symlink("libzvenv.so.1.0.0", dir + "/files/" + libdir + "/libzvenv.so.1");
        ToolRun packed = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"});
        EXPECT_EQ(packed.status, 0) << packed;
        return "/tmp/pkgs/envtest-1.0.0.tar.gz";
    }
};

TEST_F(ShellEnv, ProgramFromTheLinksTreeLoadsTheIstoresLibrary)
{
    ToolRun merged = run_tool("zvpkg", {"-f", pack_program_and_library()});
    ASSERT_EQ(merged.status, 0) << merged;

    ToolRun bare = shell(kUserLinks + "/bin/zvenvprog");
    EXPECT_NE(bare.status, 0) << "the library was found without the lines:\n" << bare;

    ToolRun run = shell("eval \"$(zvpkg --env)\" && zvenvprog");
    ASSERT_EQ(run.status, 0) << run;
    // The greeting, then the file the library was mapped from: the
    // istore's own copy, reached through the soname link.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "hello from libzvenv\n") << run;
    EXPECT_NE(run.out.find("/zarvane/usr/store/1000/demo/envtest/"), std::string::npos) << run;
}

TEST_F(ShellEnv, LinesPrependAndNeverLeaveAnEmptyComponent)
{
    mkdirs(kSysLinks + "/lib");
    const std::string user_bin = kUserLinks + "/bin:" + kSysLinks + "/bin";
    struct Case {
        const char *what;
        std::vector<std::string> env;
        std::string printed; // "$PATH|$LD_LIBRARY_PATH|$XDG_DATA_DIRS|$MANPATH|${MANPATH+set}"
    } cases[] = {
        {"set", {"PATH=/usr/bin", "LD_LIBRARY_PATH=/opt/lib", "XDG_DATA_DIRS=/opt/share", "MANPATH=/opt/man"},
         user_bin + ":/usr/bin|" + kSysLinks + "/lib:/opt/lib|" + kUserLinks + "/share:" + kSysLinks +
             "/share:/opt/share|" + kUserLinks + "/share/man:" + kSysLinks + "/share/man:/opt/man|set"},
        {"empty", {"PATH=", "LD_LIBRARY_PATH=", "XDG_DATA_DIRS=", "MANPATH="},
         user_bin + "|" + kSysLinks + "/lib|" + kUserLinks + "/share:" + kSysLinks +
             "/share:/usr/local/share:/usr/share||set"},
    };
    for (const Case &c : cases) {
        // The variables are set after the tools' PATH, just before eval.
        std::string assign;
        for (const std::string &e : c.env)
            assign += e + "; ";
        ToolRun run = shell("lines=$(zvpkg --env) && " + assign + "eval \"$lines\" && printf '%s|%s|%s|%s|%s' "
                            "\"$PATH\" \"$LD_LIBRARY_PATH\" \"$XDG_DATA_DIRS\" \"$MANPATH\" \"${MANPATH+set}\"");
        ASSERT_EQ(run.status, 0) << c.what << run;
        EXPECT_EQ(run.out, c.printed) << c.what;
    }
    // Unset, MANPATH stays unset: man then searches beside PATH itself.
    ToolRun unset = shell("lines=$(zvpkg --env) && unset MANPATH INFOPATH && eval \"$lines\" && "
                          "printf '%s|%s' \"${MANPATH+set}\" \"${INFOPATH+set}\"");
    EXPECT_EQ(unset.out, "|") << unset;
}

TEST_F(ShellEnv, TheRealUidDecidesWhoseLines)
{
    mkdirs(kSysLinks);
    // Root through sudo gets the system's lines only: SUDO_UID is not
    // followed.
    ToolRun root = run_tool("zvpkg", {"--env"});
    ASSERT_EQ(root.status, 0) << root;
    EXPECT_EQ(root.out.find("/zarvane/usr/"), std::string::npos) << root;
    EXPECT_NE(root.out.find("PATH=\"" + kSysLinks + "/bin${PATH:+:$PATH}\"; export PATH\n"),
              std::string::npos)
        << root;
    // zvsys gives the same lines without root.
    ToolRun sys = shell("zvsys --env");
    ToolRun pkg = shell("zvpkg --env");
    ASSERT_EQ(sys.status, 0) << sys;
    EXPECT_EQ(sys.out, pkg.out);
    EXPECT_NE(sys.out.find(kUserLinks + "/bin:" + kSysLinks + "/bin"), std::string::npos) << sys;
    // Nothing to publish: nothing printed.
    std::filesystem::remove_all(kSysLinks);
    EXPECT_EQ(run_tool("zvpkg", {"--env"}).out, "");
    // An operand or an operation with it is a usage error.
    EXPECT_EQ(run_tool("zvpkg", {"--env", "x"}).status, 2);
    EXPECT_EQ(run_tool("zvsys", {"--env", "-f", "x"}).status, 2);
}

} // namespace
