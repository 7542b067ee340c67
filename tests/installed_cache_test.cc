// The installed set a change keeps for the next one: after every kind of
// change it is exactly what a read of the store gives, and a change of
// the store outside a transaction makes the next change read the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change/handle.h"
#include "change/installed_cache.h"
#include "change/installed_set.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "transaction/text_fields.h"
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


// A version field is taken exactly when it is the text SemVer::text gives
// for what SemVer::parse reads of it, as the reader of the kept set has
// always judged it.
TEST(InstalledCacheText, VersionFieldsAreTakenExactlyWhenCanonical)
{
    const std::vector<std::string> versions = {
        "1.0.0", "0.0.0", "10.20.30", "1.0.0-rc.1", "1.0.0-", "1.0.0-a-b", "1.0.0-a b",
        "1.0.0-a\\b", "01.0.0", "1.00.0", "1.0.00", "1.0", "1.0.0x", "+1.0.0", " 1.0.0",
        "-1.0.0", "1.2-3.4", "", "2147483647.0.0", "2147483648.0.0", "99999999999.0.0",
        std::string("1.0.0-a\0b", 9), "1.0.0-" + std::string(57, 'x'),
        "1.0.0-" + std::string(58, 'x')};
    for (const std::string &v : versions) {
        SCOPED_TRACE(testing::PrintToString(v));
        const bool canonical = zv::SemVer::parse(v.c_str()).text() == v;
        std::string line = "pkg r demo lib ";
        zv::txn::append_escaped(line, v);
        line += '\n';
        std::vector<zv::change::MergedPackage> pkgs;
        EXPECT_EQ(zv::change::parse_installed(line, pkgs), canonical);
        if (canonical) {
            ASSERT_EQ(pkgs.size(), 1u);
            EXPECT_EQ(pkgs[0].version.text(), v);
            EXPECT_EQ(zv::change::format_installed(pkgs), line);
        }
        // The same as a relation's version.
        std::string rel = "pkg r demo app 1.0.0\nconf lib ";
        zv::txn::append_escaped(rel, v);
        rel += '\n';
        EXPECT_EQ(zv::change::parse_installed(rel, pkgs), canonical);
    }
}

TEST(InstalledCacheText, MalformedTextIsRefusedWhole)
{
    for (const std::string text : {
             "pkg r demo lib 1.0.0",              // no final newline
             "dep lib 1.0.0\n",                   // a relation before any package
             "pkg x demo lib 1.0.0\n",            // unknown state
             "pkg r demo lib 1.0.0 e\n",          // unknown mark
             "pkg r demo lib 1.0.0 d d\n",        // a field too many
             "pkg r demo lib\n",                  // a field too few
             "pkg r demo lib 1.0.0\ndep a\n",     // a relation without version
             "pkg r demo li\\x4 1.0.0\n",         // a broken escape
             "pkg r demo lib 1.0.0\nconf a 1.0.0 x\n",
         }) {
        SCOPED_TRACE(text);
        std::vector<zv::change::MergedPackage> pkgs;
        std::vector<zv::change::TextSpan> blocks;
        EXPECT_FALSE(zv::change::parse_installed(text, pkgs, &blocks));
        EXPECT_TRUE(pkgs.empty());
        EXPECT_TRUE(blocks.empty());
    }
}

// The text a commit keeps, spliced from the kept text, is byte for byte
// what formatting the whole set after the change gives, wherever the
// changed packages fall in the order.
TEST(InstalledCacheText, SplicedTextIsTheFormattedSetAfterTheChange)
{
    const std::string kept = "pkg r base a 1.0.0\n"
                             "pkg r main b\\x20c 2.0.0-rc.1 d\n"
                             "dep a 1.0.0\n"
                             "conf z 0.1.0\n"
                             "pkg m main m 1.0.0\n"
                             "pkg u main q 3.0.0\n"
                             "pkg r zz y 1.0.0\n";
    zv_dep deps[] = {{const_cast<char *>("a"), {1, 0, 0, nullptr}}, {nullptr, {}}};
    auto pkg = [&](const char *repo, const char *name, int32_t major) {
        zv_pkg p{};
        p.repo = const_cast<char *>(repo);
        p.name = const_cast<char *>(name);
        p.version = {major, 0, 0, nullptr};
        p.deps = deps;
        return p;
    };
    zv_pkg first = pkg("aaa", "n", 1), middle = pkg("main", "n", 1), last = pkg("zzz", "n", 1),
           update = pkg("main", "q", 4), before = pkg("base", "0", 1);
    using zv::change::Operation;
    using zv::change::PlannedChange;
    struct Case {
        const char *what;
        std::vector<PlannedChange> changes;
        std::vector<zv::change::ReasonChange> reasons;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"remove the first", {{Operation::Remove, "base", "a", ""}}, {}},
        {"remove one with relations", {{Operation::Remove, "main", "b c", ""}}, {}},
        {"remove the last", {{Operation::Remove, "zz", "y", ""}}, {}},
        {"merge before all", {{Operation::Merge, "aaa", "n", "", &first}}, {}},
        {"merge before the first of a repository", {{Operation::Merge, "base", "0", "", &before}}, {}},
        {"merge in the middle", {{Operation::Merge, "main", "n", "", &middle, nullptr, true}}, {}},
        {"merge after all", {{Operation::Merge, "zzz", "n", "", &last}}, {}},
        {"update in place", {{Operation::Update, "main", "q", "", &update}}, {}},
        {"reasons",
         {{Operation::Merge, "main", "n", "", &middle}},
         {{"main", "b c", {}, false}, {"zz", "y", {}, true}, {"main", "n", {}, true},
          {"base", "a", {}, false}}},
        {"several",
         {{Operation::Remove, "base", "a", ""},
          {Operation::Merge, "zzz", "n", "", &last},
          {Operation::Update, "main", "q", "", &update},
          {Operation::Merge, "aaa", "n", "", &first}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zv_change change{};
        change.kept_text = kept;
        ASSERT_TRUE(zv::change::parse_installed(change.kept_text, change.merged, &change.kept_blocks));
        change.merged_kept = true;
        change.changes = c.changes;
        change.reason_changes = c.reasons;
        const std::string formatted =
            zv::change::format_installed(zv::change::installed_after(change));
        EXPECT_EQ(zv::change::installed_text_after(change), formatted);
        if (c.changes.empty() && c.reasons.empty()) {
            EXPECT_EQ(formatted, kept);
        }
        // Formatting only writes back what parsing read.
        std::vector<zv::change::MergedPackage> again;
        EXPECT_TRUE(zv::change::parse_installed(formatted, again));
        EXPECT_EQ(zv::change::format_installed(again), formatted);
    }
}

} // namespace
