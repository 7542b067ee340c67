// The spare: the trees a commit replaces are kept, brought up to date,
// and taken as the next stage. An istore changed that way must end every
// step exactly as a twin istore that mirrors and relinks whole each time,
// and every stage taken from the spare must be what the live trees are.
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/sha256.h"
#include "support/package_helpers.h"
#include "support/planted_link_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

const std::string kSpare = "/zarvane/usr/spare/1000";
const std::string kJournal = "/zarvane/usr/lock/1000.journal";

// A package archive of core/NAME VERSION with `files` (payload paths, a
// trailing "/" for an empty directory, "-> target" for a link).
std::string package(const std::string &name, const std::string &version,
                    const std::vector<std::string> &files, const std::string &repo = "core")
{
    std::string path = "/tmp/" + repo + "-" + name + "-" + version + ".tar.gz";
    std::vector<Member> members{manifest_member(name, version, repo)};
    std::string top = name + "-" + version.substr(0, version.find('-')) + "/files";
    std::vector<std::string> dirs; // a directory member's parents come first
    for (const std::string &f : files) {
        std::size_t arrow = f.find(" -> ");
        if (arrow != std::string::npos) {
            members.push_back(link_member(top + "/" + f.substr(0, arrow), f.substr(arrow + 4)));
        } else if (f.back() == '/') {
            for (std::size_t i = 0; i < f.size(); ++i)
                if (f[i] == '/' && std::find(dirs.begin(), dirs.end(), f.substr(0, i)) == dirs.end()) {
                    dirs.push_back(f.substr(0, i));
                    members.push_back(dir_member(top + "/" + dirs.back()));
                }
        } else {
            members.push_back(file_member(top + "/" + f, name + " " + version + " " + f));
        }
    }
    write_package(path, members);
    return path;
}

// Every entry below `root` with its contents (files), target (links),
// owner and mode, the uid in paths and owners written as "UID".
std::vector<std::string> detail(const std::string &root, uint32_t uid)
{
    std::vector<std::string> out;
    const std::string uid_text = std::to_string(uid);
    auto generic = [&](std::string text) {
        for (std::size_t at; (at = text.find("/" + uid_text + "/")) != std::string::npos;)
            text.replace(at, uid_text.size() + 2, "/UID/");
        return text;
    };
    for (const std::string &entry : tree(root)) {
        std::string path = root + "/" + entry.substr(0, entry.find(" -> "));
        if (path.back() == '/')
            path.pop_back();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            out.push_back(entry + " <gone>");
            continue;
        }
        std::string line = generic(entry) + " " +
                           (st.st_uid == uid ? std::string("UID") : std::to_string(st.st_uid)) +
                           " " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            line += " = " + read_file(path);
        out.push_back(line);
    }
    return out;
}

struct Detail {
    std::vector<std::string> store, index, links;
    bool operator==(const Detail &) const = default;
};

Detail state_of(uint32_t uid)
{
    zv_context live = live_context(ZV_SCOPE_USR, uid);
    return Detail{detail(live.store, uid), current_index(live.index), detail(live.links, uid)};
}

void PrintTo(const Detail &d, std::ostream *os)
{
    for (const auto *part : {&d.store, &d.index, &d.links}) {
        *os << "\n--";
        for (const std::string &e : *part)
            *os << "\n  " << e;
    }
}

// One transaction: removals first, then installations, then the commit.
struct Step {
    const char *what;
    std::vector<std::string> removals;
    std::vector<std::string> archives;
};

int run_step(uint32_t uid, const Step &step, bool whole)
{
    if (whole && zv_drop_spare(ZV_SCOPE_USR, uid) != 0)
        return 100;
    zv_context stage;
    if (int rc = zv_init_stage_context(&stage, ZV_SCOPE_USR, uid); rc != 0)
        return 110 + rc;
    if (zv_defer_index_rebuild(&stage) != 0)
        return 120;
    for (const std::string &name : step.removals)
        if (int rc = zv_remove_pkg(&stage, name.c_str(), "core"); rc != 0)
            return 130 + rc;
    for (const std::string &archive : step.archives)
        if (int rc = zv_install_pkg(&stage, archive.c_str()); rc != 0)
            return 140 + rc;
    return zv_commit_transaction(&stage);
}

// Whether a stage started now holds what the live trees hold; the stage
// is aborted again.
void expect_stage_mirrors_live(uint32_t uid)
{
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, uid), 0);
    zv_context live = live_context(ZV_SCOPE_USR, uid);
    EXPECT_EQ(detail(stage.store, uid), detail(live.store, uid));
    EXPECT_EQ(list_dir(stage.index), list_dir(live.index));
    EXPECT_EQ(current_index(stage.index), current_index(live.index));
    EXPECT_EQ(detail(stage.links, uid), detail(live.links, uid));
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
}

class Spare : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_user_istore(1000);
        ASSERT_EQ(zv_init_user(1001, false), 0);
    }
};

} // namespace

// Steps that share directories, empty ones included, replace versions,
// publish a path twice (which only a whole relink gets right) and remove
// it again: after each, the istore kept with a spare equals its twin.
TEST_F(Spare, EveryStepEndsAsAWholeMirrorAndRelinkEndsIt)
{
    const std::string a1 = package("a", "1.0.0", {"usr/bin/a", "usr/share/doc/a/README", "etc/a.conf"});
    const std::string b1 = package("b", "1.0.0", {"usr/bin/b", "usr/share/doc/b/", "var/lib/b/", "lib/b.so -> b.so.1", "lib/b.so.1"});
    const std::string c1 = package("c", "1.0.0", {"usr/share/c/deep/er/file", "usr/.hidden", "opt/c/"});
    const std::string a2 = package("a", "2.0.0", {"usr/bin/a", "usr/share/doc/a/README", "usr/share/doc/a/NEWS"});
    const std::string d_rc = package("d", "3.0.0-rc1", {"usr/bin/d"});
    const std::string d3 = package("d", "3.0.0", {"usr/bin/d", "usr/bin/d-extra"});
    const std::string twin = package("twin", "1.0.0", {"usr/bin/a", "usr/share/twin/x"});
    const std::string e1 = package("e", "1.0.0", {"usr/share/doc/e/README"}, "extra");
    const std::vector<Step> steps = {
        {"a first package", {}, {a1}},
        {"two more, sharing directories", {}, {b1, c1}},
        {"an update", {"a"}, {a2}},
        {"a prerelease", {}, {d_rc}},
        {"its release, in the same version directory", {"d"}, {d3}},
        {"a removal that empties directories", {"c"}, {}},
        {"a path published twice", {}, {twin}},
        {"one of the two goes", {"a"}, {}},
        {"another repository", {}, {e1}},
        {"the other goes too", {"twin", "b"}, {}},
        {"and back", {}, {a1, b1}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(run_step(1000, step, false), 0);
        ASSERT_EQ(run_step(1001, step, true), 0);
        EXPECT_EQ(state_of(1000), state_of(1001));
        EXPECT_TRUE(exists(kJournal));
        expect_stage_mirrors_live(1000);
    }
}

// The spare is the trees the commit replaced, root's and closed to users,
// and the next start takes exactly those trees as its stage.
TEST_F(Spare, TheReplacedTreesBecomeTheNextStage)
{
    zv_context live = live_context();
    const ino_t live_store = inode_of(live.store);
    ASSERT_EQ(run_step(1000, {"", {}, {package("a", "1.0.0", {"usr/bin/a"})}}, false), 0);
    EXPECT_EQ(inode_of(kSpare + "/store"), live_store);
    for (const std::string &dir : std::vector<std::string>{"/zarvane/usr/spare", kSpare, kSpare + "/index",
                                                          kSpare + "/store", kSpare + "/links"}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
        EXPECT_EQ(owner_of(dir), 0u) << dir;
    }
    EXPECT_EQ(owner_of(live.store), 1000u);
    EXPECT_EQ(mode_of(live.store), 0700u);

    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(inode_of(stage.store), live_store);
    EXPECT_FALSE(exists(kSpare + "/store"));
    EXPECT_FALSE(exists(kJournal));
    EXPECT_EQ(owner_of("/zarvane/usr/stage/1000"), 1000u);
    EXPECT_EQ(owner_of(stage.store), 0u);
    EXPECT_EQ(mode_of(stage.store), 0700u);
    // The stage shares the live files.
    EXPECT_EQ(inode_of(std::string(stage.store) + "/core/a/a-1.0.0/usr/bin/a"),
              inode_of(std::string(live.store) + "/core/a/a-1.0.0/usr/bin/a"));
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
}

namespace {

// Everything below the spare directory: names, targets and contents.
std::vector<std::string> spare_snapshot()
{
    std::vector<std::string> out;
    for (const std::string &entry : tree(kSpare)) {
        out.push_back(entry);
        if (entry.back() != '/' && entry.find(" -> ") == std::string::npos)
            out.push_back(read_file(kSpare + "/" + entry));
    }
    return out;
}

} // namespace

// An aborted stage goes back to being the spare: untouched, byte for byte
// what it was; changed, with its own changes undone. Either way the next
// start takes it and holds what the live trees hold.
TEST_F(Spare, AbortKeepsTheSpareAsTheLiveTrees)
{
    ASSERT_EQ(run_step(1000, {"", {}, {package("a", "1.0.0", {"usr/bin/a"}),
                                       package("b", "1.0.0", {"usr/bin/b"})}}, false), 0);
    const Detail committed = state_of(1000);
    const std::vector<std::string> spare = spare_snapshot();
    ASSERT_FALSE(spare.empty());
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_EQ(spare_snapshot(), spare);
    EXPECT_TRUE(exists(kJournal));

    for (bool defer : {false, true}) {
        SCOPED_TRACE(defer ? "index rebuild deferred" : "index rebuilt at once");
        ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
        if (defer) {
            ASSERT_EQ(zv_defer_index_rebuild(&stage), 0);
        }
        ASSERT_EQ(zv_remove_pkg(&stage, "a", "core"), 0);
        ASSERT_EQ(zv_install_pkg(&stage, package("c", "1.0.0", {"usr/bin/c"}).c_str()), 0);
        ASSERT_EQ(zv_install_pkg(&stage, package("b", "2.0.0", {"usr/bin/b2"}).c_str()), 0);
        EXPECT_EQ(zv_abort_transaction(&stage), 0);
        EXPECT_EQ(state_of(1000), committed);
        EXPECT_TRUE(exists(kJournal));
        expect_stage_mirrors_live(1000);
    }
}

// Whatever changes the live trees outside a transaction leaves no spare
// that the next start would take: it mirrors the live trees whole, with
// the change, and its commit keeps a spare again.
TEST_F(Spare, ChangesOutsideATransactionAreNeverMissed)
{
    const std::string extra = package("x", "1.0.0", {"usr/bin/x"});
    zv_context live = live_context();
    struct Case {
        const char *what;
        std::function<void()> change;
    } cases[] = {
        {"a live installation", [&] { ASSERT_EQ(zv_install_pkg(&live, extra.c_str()), 0); }},
        {"a live removal", [&] { ASSERT_EQ(zv_remove_pkg(&live, "a", "core"), 0); }},
        {"a relink", [&] { ASSERT_EQ(zv_relink_store(&live), 0); }},
        {"an index rebuild", [&] { ASSERT_EQ(zv_rebuild_index(&live), 0); }},
        {"a root's hand edit, announced",
         [&] {
             ASSERT_EQ(zv_drop_spare(ZV_SCOPE_USR, 1000), 0);
             add_version(live.store, "core", "hand", "1.0.0", {{"usr/bin/hand", "h"}});
         }},
        {"a link the user plants at the top of the store",
         [&] { plant_link_as_user("/tmp", std::string(live.store) + "/planted"); }},
        {"a file the user removes at the top of the index",
         [&] { as_user([&] { return ::unlink((std::string(live.index) + "/current").c_str()) == 0; }); }},
        {"the user's own mode on a tree",
         [&] { as_user([&] { return ::chmod(live.links, 0750) == 0; }); }},
    };
    let_user_reach_own_trees();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_step(1000, {"", {}, {package("a", "1.0.0", {"usr/bin/a"})}}, false), 0);
        ASSERT_TRUE(exists(kJournal));
        const ino_t spare_store = inode_of(kSpare + "/store");
        c.change();
        zv_context stage;
        ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
        EXPECT_NE(inode_of(stage.store), spare_store);
        EXPECT_EQ(detail(stage.store, 1000), detail(live.store, 1000));
        EXPECT_EQ(list_dir(stage.index), list_dir(live.index));
        EXPECT_EQ(detail(stage.links, 1000), detail(live.links, 1000));
        EXPECT_EQ(zv_remove_pkg(&stage, "a", "core") == 0 || !is_dir(std::string(live.store) + "/core/a"),
                  true);
        ASSERT_EQ(zv_commit_transaction(&stage), 0);
        EXPECT_TRUE(exists(kJournal));
        expect_stage_mirrors_live(1000);
        // The next case starts from an istore without the change.
        ::unlink((std::string(live.store) + "/planted").c_str());
        ASSERT_EQ(::chmod(live.links, 0700), 0);
        if (!exists(std::string(live.index) + "/current")) {
            ASSERT_EQ(zv_rebuild_index(&live), 0);
        }
        for (const char *name : {"x", "hand"})
            (void)zv_remove_pkg(&live, name, "core");
    }
}

// A tree the user could still write into keeps no spare: a directory of
// the user's own at its top could be written through a descriptor the
// user holds, after the commit made the tree root's.
TEST_F(Spare, AReplacedTreeWithAUserDirectoryAtItsTopIsNoSpare)
{
    ASSERT_EQ(run_step(1000, {"", {}, {package("a", "1.0.0", {"usr/bin/a"})}}, false), 0);
    let_user_reach_own_trees();
    zv_context live = live_context();
    as_user([&] { return ::mkdir((std::string(live.store) + "/mine").c_str(), 0700) == 0; });
    ASSERT_EQ(run_step(1000, {"", {"a"}, {}}, false), 0);
    EXPECT_FALSE(exists(kJournal));
    EXPECT_FALSE(exists(kSpare + "/store"));
    // The mirror made the live copy root's: the next commit keeps a spare.
    EXPECT_EQ(owner_of(std::string(live.store) + "/mine"), 0u);
    ASSERT_EQ(run_step(1000, {"", {}, {package("a", "1.0.0", {"usr/bin/a"})}}, false), 0);
    EXPECT_TRUE(exists(kJournal));
    expect_stage_mirrors_live(1000);
}

// zv_defer_index_rebuild leaves the stage's index as it was until the
// commit, which lists every package of the transaction; without it each
// installation rebuilds the index at once.
TEST_F(Spare, DeferredIndexRebuildWaitsForTheCommit)
{
    ASSERT_EQ(run_step(1000, {"", {}, {package("a", "1.0.0", {"usr/bin/a"})}}, false), 0);
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    const std::vector<std::string> index = current_index(stage.index);
    ASSERT_EQ(zv_install_pkg(&stage, package("b", "1.0.0", {"usr/bin/b"}).c_str()), 0);
    EXPECT_EQ(current_index(stage.index),
              (std::vector<std::string>{"core::a::1.0.0", "core::b::1.0.0"}));
    ASSERT_EQ(zv_defer_index_rebuild(&stage), 0);
    ASSERT_EQ(zv_install_pkg(&stage, package("c", "1.0.0", {"usr/bin/c"}).c_str()), 0);
    ASSERT_EQ(zv_remove_pkg(&stage, "a", "core"), 0);
    EXPECT_EQ(current_index(stage.index),
              (std::vector<std::string>{"core::a::1.0.0", "core::b::1.0.0"}));
    ASSERT_EQ(zv_commit_transaction(&stage), 0);
    zv_context live = live_context();
    EXPECT_EQ(current_index(live.index),
              (std::vector<std::string>{"core::b::1.0.0", "core::c::1.0.0"}));

    zv_context none;
    EXPECT_EQ(zv_defer_index_rebuild(nullptr), 7);
    EXPECT_EQ(zv_defer_index_rebuild(&live), 7);
    EXPECT_EQ(zv_defer_index_rebuild(&stage), 7); // the transaction ended
    (void)none;
}

// Any doubt about the journal falls back to the mirror: a damaged one, a
// well-formed one whose roots are not what stands there or that an
// earlier boot wrote (a power loss since may have lost what it vouches
// for), none at all.
TEST_F(Spare, ADoubtfulJournalFallsBackToTheMirror)
{
    auto with_digest = [](std::string body) {
        return body + "end " + zv::sha256_hex(body) + "\n";
    };
    struct Case {
        const char *what;
        std::function<std::string(const std::string &)> edit;
    } cases[] = {
        {"cut short", [](const std::string &j) { return j.substr(0, j.size() / 2); }},
        {"a byte changed", [](std::string j) { j[j.find("root live store") + 20] ^= 1; return j; }},
        {"another change time, digest and all",
         [&](const std::string &j) {
             std::string body = j.substr(0, j.rfind("end "));
             std::size_t line = body.find("root live index");
             std::size_t end = body.find('\n', line);
             std::size_t last_space = body.rfind(' ', body.rfind(' ', end - 1) - 1);
             std::size_t ns = body.rfind(' ', last_space - 1);
             body[ns + 1] = body[ns + 1] == '1' ? '2' : '1';
             return with_digest(body);
         }},
        {"written in another boot",
         [&](const std::string &j) {
             std::string body = j.substr(0, j.rfind("end "));
             std::size_t at = body.find("boot ") + 5;
             body[at] = body[at] == '0' ? '1' : '0';
             return with_digest(body);
         }},
        {"none", [](const std::string &) { return std::string(); }},
    };
    zv_context live = live_context();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_step(1000, {"", {}, {package("a", "1.0.0", {"usr/bin/a"})}}, false), 0);
        const ino_t spare_store = inode_of(kSpare + "/store");
        std::string edited = c.edit(read_file(kJournal));
        if (edited.empty())
            ASSERT_EQ(::unlink(kJournal.c_str()), 0);
        else
            write_file(kJournal, edited, 0600);
        zv_context stage;
        ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
        EXPECT_NE(inode_of(stage.store), spare_store);
        EXPECT_EQ(detail(stage.store, 1000), detail(live.store, 1000));
        ASSERT_EQ(zv_remove_pkg(&stage, "a", "core"), 0);
        ASSERT_EQ(zv_commit_transaction(&stage), 0);
        EXPECT_TRUE(exists(kJournal));
        expect_stage_mirrors_live(1000);
    }
}

// The system istore keeps a spare the same way, and preparing it again,
// as zvsys does on every run, leaves the spare alone when every tree is
// there already.
TEST(SpareSystem, TheNextTransactionTakesTheSpare)
{
    make_sys_istore();
    for (const char *name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(zv_init_sys(false), 0);
        const ino_t spare_store = exists("/zarvane/sys/spare/store") ? inode_of("/zarvane/sys/spare/store") : 0;
        zv_context stage;
        ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_SYS, 0), 0);
        if (spare_store != 0) {
            EXPECT_EQ(inode_of(stage.store), spare_store);
        }
        ASSERT_EQ(zv_install_pkg(&stage, package(name, "1.0.0", {"usr/bin/" + std::string(name)}).c_str()), 0);
        ASSERT_EQ(zv_commit_transaction(&stage), 0);
        EXPECT_TRUE(exists("/zarvane/usr/lock/sys.journal"));
        EXPECT_EQ(mode_of("/zarvane/sys/spare"), 0700u);
        EXPECT_EQ(mode_of("/zarvane/sys/store"), 0755u);
        EXPECT_EQ(link_target("/zarvane/sys/links/bin/" + std::string(name)),
                  "/zarvane/sys/store/core/" + std::string(name) + "/" + name + "-1.0.0/usr/bin/" + name);
    }
    EXPECT_EQ(current_index("/zarvane/sys/index"),
              (std::vector<std::string>{"core::a::1.0.0", "core::b::1.0.0", "core::c::1.0.0"}));
}
