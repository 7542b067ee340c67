// zvembed, the example program that embeds the change layer: it refuses
// what zvpkg refuses, with nothing changed, and merges a clean set.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"

using namespace zvtest;

namespace {

std::string zvembed_path()
{
    // Without ZV_BUILD_DIR the program is looked for under the current directory, as
    // ./examples/embed/zvembed.
    const char *build = std::getenv("ZV_BUILD_DIR");
    return std::string(build ? build : ".") + "/examples/embed/zvembed";
}

class Embed : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        // Only uid 1000 gets an istore. The usage test relies on 1001 having none.
        ToolRun made = run_tool("zvstore", {"-n", "1000"});
        ASSERT_EQ(made.status, 0) << made;
    }

    static std::string pack(const PackageSource &src)
    {
        std::string dir = write_package_source(src);
        ToolRun run = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"});
        // This is EXPECT, not ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns a string.
        EXPECT_EQ(run.status, 0) << run;
        return "/tmp/pkgs/" + src.name + "-" + src.version + ".tar.gz";
    }

    static ToolRun zvembed(const std::vector<std::string> &args, int uid = -1)
    {
        ToolOptions options;
        options.as_uid = uid;
        return run_program(zvembed_path(), "zvembed", args, options);
    }

    // `extra` is manifest text such as a PKG_DEPS or PKG_CONFS entry. Each package holds one file
    // named after itself, so two of these with different names never clash over a path.
    static PackageSource tool_pkg(const std::string &name, const std::string &extra = "")
    {
        return {name, "1.0.0", "demo", extra, {{"usr/bin/" + name, "#!/bin/sh\n", 0755}}};
    }

    // What the istore holds: its index and the names in its store.
    static std::string state()
    {
        // The index text is joined with the tool's listing, so a refusal that touched either one
        // makes the strings differ.
        return read_file("/zarvane/usr/index/1000/current") + run_tool("zvquery", {"-l"}).out;
    }
};

TEST_F(Embed, MergesACleanSetAndRefusesWhatTheRulesRefuse)
{
    const std::string base = pack(tool_pkg("base"));
    // `app` needs `base`, which is not in the istore yet: the dependency is met by the package
    // merged in the same call.
    const std::string app = pack(tool_pkg("app", "PKG_DEPS = ( { PKG_NAME = \"base\"; PKG_VER = \"1.0.0\"; } );\n"));
    ToolRun merged = zvembed({"1000", base, app});
    ASSERT_EQ(merged.status, 0) << merged;
    EXPECT_EQ(merged.out, "Merged demo/base 1.0.0 into the istore of uid 1000\n"
                          "Merged demo/app 1.0.0 into the istore of uid 1000\n");
    // The listing comes in name order, app first, although base was merged first.
    EXPECT_EQ(run_tool("zvquery", {"-l"}).out, "demo/app 1.0.0\ndemo/base 1.0.0\n");

    // This package ships the path that base already publishes, with other contents. The file lies
    // at usr/bin/base, while the refusal names it as bin/base.
    PackageSource clash{"clash", "1.0.0", "demo", "", {{"usr/bin/base", "other\n", 0755}}};
    struct Case {
        const char *what;
        std::string package;
        std::string line; // part of the refusal's line
    } cases[] = {
        {"a file clash", pack(clash), "demo/base, merged in the istore of uid 1000, publishes the same paths: bin/base"},
        {"a missing dependency",
         pack(tool_pkg("needy", "PKG_DEPS = ( { PKG_NAME = \"absent\"; PKG_VER = \"2.0.0\"; } );\n")),
         "depends on absent 2.0.0, which is merged neither in the istore of uid 1000 nor in the system istore"},
        {"a declared conflict",
         pack(tool_pkg("enemy", "PKG_CONFS = ( { PKG_NAME = \"base\"; PKG_VER = \"1.0.0\"; } );\n")),
         "it conflicts with base, which is merged in the istore of uid 1000"},
    };
    // One snapshot serves all the cases, since none of them may change the istore. It is taken
    // after the clean merge, so base is there for the clash and the conflict to meet.
    const std::string before = state();
    // Starts with the uid and gathers each refused package, becoming the argument list of the
    // combined run.
    std::vector<std::string> all{"1000"};
    for (const Case &c : cases) {
        ToolRun run = zvembed({"1000", c.package});
        // A refusal exits with 1, which keeps it apart from the 2 of a usage error.
        EXPECT_EQ(run.status, 1) << c.what << run;
        EXPECT_NE(run.err.find("refused: "), std::string::npos) << c.what << run;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << c.what << run;
        // No "Merged" line may appear for a package that was refused.
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(state(), before) << c.what;
        all.push_back(c.package);
    }
    // All three at once: every refusal is named, and still nothing changes.
    ToolRun run = zvembed(all);
    EXPECT_EQ(run.status, 1) << run;
    // Every line is looked for in the one run's output, so stopping at the first refusal would
    // fail here.
    for (const Case &c : cases)
        EXPECT_NE(run.err.find(c.line), std::string::npos) << c.what << run;
    EXPECT_EQ(state(), before);
}

TEST_F(Embed, UsageRootAndAMissingIstore)
{
    const std::string base = pack(tool_pkg("base"));
    // Three usage errors: no arguments, a uid without a package, and a uid that is not a number.
    EXPECT_EQ(zvembed({}).status, 2);
    EXPECT_EQ(zvembed({"1000"}).status, 2);
    EXPECT_EQ(zvembed({"x1000", base}).status, 2);
    ToolRun missing = zvembed({"1001", base});
    EXPECT_EQ(missing.status, 1) << missing;
    EXPECT_NE(missing.err.find("the istore of uid 1001 does not exist"), std::string::npos) << missing;
    // The arguments are valid and the istore exists, so the user it runs as is what makes this
    // fail, even though that user is the istore's own uid.
    ToolRun user = zvembed({"1000", base}, 1000);
    EXPECT_EQ(user.status, 1) << user;
    // None of the five runs may have merged base, including those that failed after their
    // arguments were accepted.
    EXPECT_EQ(run_tool("zvquery", {"-l"}).out, "");
}

} // namespace
