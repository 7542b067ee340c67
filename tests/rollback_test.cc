// Rolling back the last committed change (zvpkg --rollback, zvsys
// --rollback): the istore goes back to what it held before, judged like
// any change; a second rollback puts the change back; the history lists
// every change for the istore's user; --forget and a new istore leave
// nothing to roll back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"

using namespace zvtest;

namespace {

bool contains(const std::string &text, const std::string &part)
{
    return strip_escapes(text).find(part) != std::string::npos;
}

#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing \"" << (part) << "\" in:\n" << (text)

struct Step {
    std::string tool; // "usr" (zvpkg for uid 1000), "sys" (zvsys) or any tool
    std::vector<std::string> args;
};

class Rollback : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        build("app", "1.0.0", "", {{"usr/bin/app", "app 1\n", 0755}, {"usr/share/app/old", "o"}});
        build("app", "2.0.0", "", {{"usr/bin/app", "app 2\n", 0755}, {"usr/share/app/new", "n"}});
        build("lib", "1.0.0", "", {{"usr/lib/liblib.so", "lib\n"}});
        build("user", "1.0.0", "PKG_DEPS = ( { PKG_NAME = \"lib\"; PKG_VER = \"1.0.0\"; } );\n",
              {{"usr/bin/user", "u\n", 0755}});
        fresh();
    }

    static void build(const std::string &name, const std::string &version, const std::string &extra,
                      const std::vector<PackageSource::File> &files)
    {
        PackageSource src{name, version, "demo", extra, files};
        ToolRun run = run_tool("zvpack", {write_package_source(src), "-o", "/tmp/pkgs"});
        ASSERT_EQ(run.status, 0) << run;
    }

    static void fresh()
    {
        ASSERT_EQ(run_program("/bin/sh", "sh", {"-c", "rm -rf /zarvane/*"}).status, 0);
        ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    }

    static ToolRun run(const Step &s)
    {
        std::vector<std::string> args;
        for (const std::string &a : s.args)
            args.push_back(a.find('-') != std::string::npos && a[0] != '-'
                               ? "/tmp/pkgs/" + a + ".tar.gz"
                               : a);
        const std::string tool = s.tool == "usr" ? "zvpkg" : s.tool == "sys" ? "zvsys" : s.tool;
        return run_tool(tool, args);
    }

    static void must(const Step &s)
    {
        ToolRun r = run(s);
        ASSERT_EQ(r.status, 0) << s.tool << " " << testing::PrintToString(s.args) << "\n" << r;
    }

    // A fresh /zarvane after `steps`, each of which must succeed: what it
    // then holds (see state()).
    static std::vector<std::string> start_from(const std::vector<Step> &steps)
    {
        fresh();
        for (const Step &s : steps)
            must(s);
        return state();
    }

    // What both istores publish and hold: the merged packages, every
    // entry of the links trees with its target, and the content of each
    // file a link leads to.
    static std::vector<std::string> state()
    {
        std::vector<std::string> out;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-u", "1000", "-l"}, std::vector<std::string>{"-s", "-l"}})
            out.push_back(run_tool("zvquery", args).out);
        for (const std::string links : {"/zarvane/usr/links/1000", "/zarvane/sys/links"}) {
            if (!exists(links))
                continue;
            for (const std::string &entry : tree(links)) {
                out.push_back(entry);
                std::size_t arrow = entry.find(" -> ");
                if (arrow != std::string::npos)
                    out.push_back(read_file(entry.substr(arrow + 4)));
            }
        }
        return out;
    }
};

TEST_F(Rollback, TakesEachKindOfChangeBackAndASecondRollbackPutsItBack)
{
    struct Case {
        const char *what;
        std::vector<Step> before;
        Step change;
        Step rollback;
        std::string steps; // what the rollback says it did
    } cases[] = {
        {"a merge", {}, {"usr", {"-f", "app-1.0.0"}}, {"usr", {"--rollback"}},
         "Removed demo/app 1.0.0 from the istore of uid 1000"},
        {"an update", {{"usr", {"-f", "app-1.0.0"}}}, {"usr", {"-u", "app-2.0.0"}},
         {"usr", {"--rollback"}}, "Downgraded demo/app from 2.0.0 to 1.0.0 in the istore of uid 1000"},
        {"a removal of two packages", {{"usr", {"-f", "app-1.0.0", "lib-1.0.0", "user-1.0.0"}}},
         {"usr", {"-x", "user", "lib"}}, {"usr", {"--rollback"}},
         "Merged demo/lib 1.0.0 into the istore of uid 1000"},
        {"a merge into the system istore", {}, {"sys", {"-f", "lib-1.0.0"}}, {"sys", {"--rollback"}},
         "Removed demo/lib 1.0.0 from the system istore"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = start_from(c.before);
        must(c.change);
        const std::vector<std::string> after = state();
        ASSERT_NE(before, after);

        ToolRun back = run(c.rollback);
        ASSERT_EQ(back.status, 0) << back;
        EXPECT_HAS(back.out, c.steps);
        EXPECT_EQ(state(), before);

        ToolRun again = run(c.rollback);
        ASSERT_EQ(again.status, 0) << again;
        EXPECT_EQ(state(), after);
    }
}

TEST_F(Rollback, DryRunSaysWhatItWouldDoAndChangesNothing)
{
    must({"usr", {"-f", "app-1.0.0"}});
    must({"usr", {"-u", "app-2.0.0"}});
    const std::vector<std::string> now = state();
    const std::string history = read_file("/zarvane/usr/index/1000/history");
    ToolRun dry = run({"usr", {"-n", "--rollback"}});
    ASSERT_EQ(dry.status, 0) << dry;
    EXPECT_EQ(strip_escapes(dry.out),
              "[i] Would downgrade demo/app from 2.0.0 to 1.0.0 in the istore of uid 1000\n");
    EXPECT_EQ(state(), now);
    EXPECT_EQ(read_file("/zarvane/usr/index/1000/history"), history);

    // Without root, what is kept cannot be read: the dry run says so.
    ToolOptions user;
    user.as_uid = 1000;
    user.env = {};
    ToolRun unprivileged = run_tool("zvpkg", {"-n", "--rollback"}, user);
    EXPECT_EQ(unprivileged.status, 1) << unprivileged;
    EXPECT_HAS(unprivileged.err, "Cannot roll back the istore of uid 1000: only root can read what "
                                 "is kept of its last change");
}

TEST_F(Rollback, RefusedWhenNothingIsKeptOrTheRulesSayNo)
{
    struct Case {
        const char *what;
        std::vector<Step> before;
        Step rollback;
        std::string refusal;
    } cases[] = {
        {"a new istore", {}, {"usr", {"--rollback"}},
         "Cannot roll back the istore of uid 1000: no change of it is kept"},
        {"an istore deleted and made again",
         {{"usr", {"-f", "app-1.0.0"}}, {"zvstore", {"-x", "1000"}}, {"zvstore", {"-n", "1000"}}},
         {"usr", {"--rollback"}}, "Cannot roll back the istore of uid 1000: no change of it is kept"},
        {"zvstore --forget", {{"usr", {"-f", "app-1.0.0"}}, {"zvstore", {"--forget", "1000"}}},
         {"usr", {"--rollback"}}, "Cannot roll back the istore of uid 1000: no change of it is kept"},
        {"zvsys --forget", {{"sys", {"-f", "lib-1.0.0"}}, {"sys", {"--forget"}}},
         {"sys", {"--rollback"}}, "Cannot roll back the system istore: no change of it is kept"},
        // The rollback would bring back a package whose dependency the
        // system istore no longer has.
        {"a missing dependency",
         {{"sys", {"-f", "lib-1.0.0"}},
          {"usr", {"-f", "user-1.0.0"}},
          {"usr", {"-x", "user"}},
          {"sys", {"-x", "lib"}}},
         {"usr", {"--rollback"}},
         "Cannot merge demo/user 1.0.0: it depends on lib 1.0.0, which is merged neither in the "
         "istore of uid 1000 nor in the system istore"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = start_from(c.before);
        ToolRun refused = run(c.rollback);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_HAS(refused.err, c.refusal);
        EXPECT_EQ(state(), before);
    }
}

// The kept change of a former istore of the uid, were it still there,
// is not rolled back into a new one.
TEST_F(Rollback, NeverIntoAnotherIstoreOfTheSameUid)
{
    must({"usr", {"-f", "app-1.0.0"}});
    const std::string kept = "/zarvane/usr/spare/1000/generation";
    ASSERT_TRUE(is_dir(kept));
    ASSERT_EQ(run_program("/bin/cp", "cp", {"-a", kept, "/zarvane/kept"}).status, 0);
    must({"zvstore", {"-x", "1000"}});
    must({"zvstore", {"-n", "1000"}});
    ASSERT_EQ(run_program("/bin/sh", "sh",
                          {"-c", "mkdir -p -m 0700 /zarvane/usr/spare/1000 && cp -a /zarvane/kept " + kept})
                  .status,
              0);
    ToolRun refused = run({"usr", {"--rollback"}});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_HAS(refused.err, "Cannot roll back the istore of uid 1000: it is not the istore its last "
                            "kept change was made to");
    EXPECT_EQ(run_tool("zvquery", {"-u", "1000", "-l"}).out, "");
}

TEST_F(Rollback, HistoryListsEveryChangeForTheUserAndEachLeavesItsIndexFile)
{
    must({"usr", {"-f", "app-1.0.0"}});
    must({"usr", {"-u", "app-2.0.0"}});
    must({"usr", {"--rollback"}});
    ToolOptions user;
    user.as_uid = 1000;
    user.env = {};
    ToolRun text = run_tool("zvquery", {"--history"}, user);
    ASSERT_EQ(text.status, 0) << text;
    std::vector<std::string> lines;
    for (std::size_t i = 0, nl; (nl = text.out.find('\n', i)) != std::string::npos; i = nl + 1)
        lines.push_back(text.out.substr(i, nl - i));
    ASSERT_EQ(lines.size(), 3u) << text.out;
    // "SEQUENCE TIME ..." with the time in UTC.
    // The last change is kept, so it can be rolled back (app 2.0.0's two
    // files and its record).
    const std::vector<std::string> tails = {
        " +demo/app 1.0.0",
        " +demo/app 2.0.0 -demo/app 1.0.0",
        " rollback of 2: +demo/app 1.0.0 -demo/app 2.0.0 (can be rolled back: keeps 3 files, ",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, 2), std::to_string(i + 1) + " ") << lines[i];
        const std::size_t tail = i + 1 < lines.size() ? lines[i].size() - tails[i].size()
                                                       : lines[i].find(" rollback of ");
        EXPECT_EQ(lines[i].substr(tail, tails[i].size()), tails[i]) << lines[i];
        EXPECT_EQ(lines[i][2 + 19], 'Z') << lines[i];
    }

    ToolRun json = run_tool("zvquery", {"--history", "--json"}, user);
    ASSERT_EQ(json.status, 0) << json;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["history"].size(), 3u);
    EXPECT_EQ(doc["history"][2]["rollback_of"], 2);
    EXPECT_EQ(doc["history"][2]["added"][0]["version"], "1.0.0");
    EXPECT_EQ(doc["history"][1]["removed"][0]["name"], "app");

    // Three changes within a minute or two: each index file stays, none
    // written over.
    std::size_t index_files = 0;
    for (const std::string &name : list_dir("/zarvane/usr/index/1000"))
        index_files += name.rfind("index-", 0) == 0;
    EXPECT_EQ(index_files, 4u);
}

// What the istore keeps for the rollback of its last change shows, for
// its user, in --history and -I; once it is no longer kept (forgotten, or
// the trees it was kept for replaced by a restore) it shows nowhere.
TEST_F(Rollback, WhatIsKeptShowsUntilItIsGone)
{
    ToolOptions user;
    user.as_uid = 1000;
    user.env = {};
    struct Case {
        const char *what;
        std::vector<Step> after; // steps after the update that leave nothing kept
    } cases[] = {
        {"kept", {}},
        {"zvstore --forget", {{"zvstore", {"--forget", "1000"}}}},
        {"zvpkg --forget", {{"usr", {"--forget"}}}},
        {"a restore of a backup taken while it was kept",
         {{"zvstore", {"-b", "1000", "/tmp/backup.tar.gz"}},
          {"zvstore", {"-x", "1000"}},
          {"zvstore", {"-r", "1000", "/tmp/backup.tar.gz"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        (void)start_from({{"usr", {"-f", "app-1.0.0"}}, {"usr", {"-u", "app-2.0.0"}}});
        for (const Step &s : c.after)
            must(s);
        const bool kept = c.after.empty();

        ToolRun text = run_tool("zvquery", {"--history"}, user);
        ASSERT_EQ(text.status, 0) << text;
        EXPECT_EQ(contains(text.out, "-demo/app 1.0.0 (can be rolled back: keeps 3 files, "), kept)
            << text.out;
        EXPECT_EQ(contains(text.out, "can be rolled back"), kept) << text.out;

        ToolRun json = run_tool("zvquery", {"--history", "--json"}, user);
        ASSERT_EQ(json.status, 0) << json;
        nlohmann::json doc = nlohmann::json::parse(json.out);
        ASSERT_EQ(doc["history"].size(), 2u);
        EXPECT_TRUE(doc["history"][0]["kept"].is_null());
        EXPECT_EQ(doc["history"][1]["kept"].is_object(), kept);
        if (kept) {
            EXPECT_EQ(doc["history"][1]["kept"]["files"], 3);
        }

        ToolRun info = run_tool("zvquery", {"-I", "app"}, user);
        ASSERT_EQ(info.status, 0) << info;
        EXPECT_EQ(contains(info.out, "Kept:        1.0.0 (for rollback)\n"), kept) << info.out;
        ToolRun info_json = run_tool("zvquery", {"-I", "app", "--json"}, user);
        ASSERT_EQ(info_json.status, 0) << info_json;
        EXPECT_EQ(nlohmann::json::parse(info_json.out)["kept_for_rollback"],
                  kept ? nlohmann::json::array({"1.0.0"}) : nlohmann::json::array());
    }
}

} // namespace
