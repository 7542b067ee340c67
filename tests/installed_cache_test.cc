// The installed set a change keeps for the next one: after every kind of
// change it is exactly what a read of the store gives, and a change of
// the store outside a transaction makes the next change read the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change/installed_cache.h"
#include "change/installed_set.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

const std::string kKept = "/zarvane/usr/lock/1000.installed";

class InstalledCache : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        build("lib", "1.0.0", "", "usr/lib/liblib.so");
        build("lib", "2.0.0-rc.1", "", "usr/lib/liblib.so");
        build("app", "1.0.0",
              "PKG_DEPS = ( { PKG_NAME = \"lib\"; PKG_VER = \"1.0.0\"; } );\n"
              "PKG_CONFS = ( { PKG_NAME = \"rival\"; PKG_VER = \"0.1.0\"; } );\n",
              "usr/bin/app");
        ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    }

    static void build(const std::string &name, const std::string &version,
                      const std::string &extra, const std::string &file)
    {
        PackageSource src{name, version, "demo", extra, {{file, name + "\n", 0755}}};
        ToolRun run = run_tool("zvpack", {write_package_source(src), "-o", "/tmp/pkgs"});
        ASSERT_EQ(run.status, 0) << run;
    }

    // The store's installed set as a read of every record gives it.
    static std::string read_from_store()
    {
        zv_context live;
        zv_init_live_context(&live, ZV_SCOPE_USR, 1000);
        zv::change::Problems problems;
        zv::ReadBudget budget = zv::ReadBudget::unlimited();
        return zv::change::format_installed(
            zv::change::read_merged_packages(live, "the istore", budget, problems));
    }
};

TEST_F(InstalledCache, AfterEveryKindOfChangeItIsWhatTheStoreHolds)
{
    const std::vector<std::vector<std::string>> steps = {
        {"-f", "/tmp/pkgs/lib-1.0.0.tar.gz", "/tmp/pkgs/app-1.0.0.tar.gz"},
        {"-u", "/tmp/pkgs/lib-2.0.0-rc.1.tar.gz"},
        {"--rollback"},
        {"-x", "app"},
        {"--rollback"},
        {"-x", "app", "lib"},
    };
    for (const auto &args : steps) {
        SCOPED_TRACE(testing::PrintToString(args));
        ToolRun run = run_tool("zvpkg", args);
        ASSERT_EQ(run.status, 0) << run;
        ASSERT_TRUE(exists(kKept));
        EXPECT_EQ(read_file(kKept), read_from_store());
    }
}

TEST_F(InstalledCache, AChangeOutsideATransactionDropsIt)
{
    ASSERT_EQ(run_tool("zvpkg", {"-f", "/tmp/pkgs/lib-1.0.0.tar.gz"}).status, 0);
    ASSERT_TRUE(exists(kKept));
    zv_context live;
    zv_init_live_context(&live, ZV_SCOPE_USR, 1000);
    ASSERT_EQ(zv_remove_pkg(&live, "lib", "demo"), 0);
    EXPECT_FALSE(exists(kKept));
    // The next change reads the store: app's dependency is gone.
    ToolRun refused = run_tool("zvpkg", {"-f", "/tmp/pkgs/app-1.0.0.tar.gz"});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_NE(strip_escapes(refused.err).find("it depends on lib 1.0.0"), std::string::npos)
        << refused;
}

} // namespace
