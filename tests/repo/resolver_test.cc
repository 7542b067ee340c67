// Resolution with libsolv over indexes built in memory.
#include <gtest/gtest.h>

#include "resolver.h"

using namespace zvrepo;

namespace {

// A published package of repository core. Each dependency pair is a name and the lowest version
// that will do, while a conflict is a bare name. The version texts must be valid, as the parsed
// result is dereferenced unchecked.
IndexEntry entry(const std::string &name, const std::string &version,
                 std::vector<std::pair<std::string, std::string>> deps = {},
                 std::vector<std::string> conflicts = {})
{
    IndexEntry e;
    e.repo = "core";
    e.name = name;
    e.version = *parse_version(version);
    // Gives different versions of a name different files, such as "lib-1.0.0" and "lib-2.0.0".
    e.file = name + "-" + version;
    for (auto &[n, v] : deps)
        e.deps.push_back(Relation{n, *parse_version(v)});
    e.conflicts = std::move(conflicts);
    return e;
}

// A package that is already merged, without relations or a hold; a test that needs those sets them
// on the result. With in_target false it lies in the system istore, beside the istore the plan is
// for.
InstalledPackage merged(const std::string &name, const std::string &version, bool in_target = true)
{
    InstalledPackage p;
    p.repo = "core";
    p.name = name;
    p.version = *parse_version(version);
    p.in_target = in_target;
    return p;
}

// Wraps entries as the index of one origin, leaving the index header at its defaults. The origin's
// place in the vector given to resolve() is the number that steps() prints after "@".
OriginIndex origin(const std::string &url, std::vector<IndexEntry> entries)
{
    OriginIndex o;
    o.origin = url;
    o.index.entries = std::move(entries);
    return o;
}

// "name version@origin" of each step, in plan order.
std::vector<std::string> steps(const std::vector<PlanStep> &plan)
{
    std::vector<std::string> out;
    // A step that replaces a merged package gets the prefix "update ", as in "update lib 1.2.0@0";
    // a new package reads "app 1.0.0@0". The prefix lets a test tell a replacement from a copy set
    // beside another.
    for (const PlanStep &s : plan)
        out.push_back((s.update ? "update " : "") + s.entry->name + " " + s.entry->version.text() +
                      "@" + std::to_string(s.origin));
    return out;
}

// Takes a copy and sorts it, for plans of several steps whose order the test does not mean to fix.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The three choices differ in kind: app 1.0.0 beats the second origin's 1.0.0-rc1, lib 1.1.0 beats
// the first origin's 1.0.0 although app would accept either, and tool is 2.0.0 in both, so the
// first origin supplies it.
TEST(Resolver, InstallsTheClosureWithTheHighestVersionAndTheFirstOriginOnTies)
{
    std::vector<OriginIndex> origins = {
        origin("http://a", {entry("app", "1.0.0", {{"lib", "1.0.0"}}), entry("lib", "1.0.0"),
                            entry("tool", "2.0.0")}),
        origin("http://b", {entry("lib", "1.1.0"), entry("tool", "2.0.0"), entry("app", "1.0.0-rc1")}),
    };
    std::vector<PlanStep> plan;
    std::string error;
    // A request starts with the names asked for and then a flag that asks for an upgrade of
    // everything merged.
    ASSERT_TRUE(resolve(origins, {}, {{"app", "tool"}, false}, plan, error)) << error;
    EXPECT_EQ(sorted(steps(plan)),
              (std::vector<std::string>{"app 1.0.0@0", "lib 1.1.0@1", "tool 2.0.0@0"}));
}

TEST(Resolver, MergedPackagesSatisfyAndUpgradesReplace)
{
    std::vector<OriginIndex> origins = {origin("http://a", {entry("app", "1.0.0", {{"lib", "1.0.0"}}),
                                                             entry("lib", "1.2.0"), entry("base", "2.0.0")})};
    // lib is the target's own and older than the published 1.2.0, yet new enough for app.
    std::vector<InstalledPackage> installed = {
        merged("lib", "1.0.0"),
        merged("base", "1.0.0", false),  // the system's: never changed
    };
    std::vector<PlanStep> plan;
    std::string error;
    ASSERT_TRUE(resolve(origins, installed, {{"app"}, false}, plan, error)) << error;
    // A dependency that is already met is left alone: merging app does not pull lib up to 1.2.0.
    EXPECT_EQ(steps(plan), std::vector<std::string>{"app 1.0.0@0"});

    // With no names and the flag set, lib moves to 1.2.0, while base stays at 1.0.0 although 2.0.0
    // is published. The plan from the first call is passed in again, so resolve() has to replace
    // its content rather than add to it.
    ASSERT_TRUE(resolve(origins, installed, {{}, true}, plan, error)) << error;
    ASSERT_EQ(steps(plan), std::vector<std::string>{"update lib 1.2.0@0"});
    EXPECT_EQ(plan[0].old_version, "1.0.0");
}

TEST(Resolver, AUserGetsACopyOfTheirOwnBesideAnOlderSystemPackage)
{
    // app needs lib 2.0.0 and old is content with 1.0.0, so the same system copy of lib 1.0.0
    // fails the one and serves the other.
    std::vector<OriginIndex> origins = {origin(
        "http://a", {entry("lib", "1.0.0"), entry("lib", "2.0.0"), entry("app", "1.0.0", {{"lib", "2.0.0"}}),
                     entry("old", "1.0.0", {{"lib", "1.0.0"}}), entry("tool", "1.0.0"), entry("tool", "1.1.0")})};
    // The system's copy is the only one merged; the user's istore is still empty.
    std::vector<InstalledPackage> system_lib = {merged("lib", "1.0.0", false)};
    std::vector<PlanStep> plan;
    std::string error;
    // Named, or needed at a version the system does not have: the user's own copy.
    ASSERT_TRUE(resolve(origins, system_lib, {{"lib"}, false}, plan, error)) << error;
    // No "update" prefix: the system's 1.0.0 is not replaced, and 2.0.0 goes into the user's
    // istore as a new package.
    EXPECT_EQ(steps(plan), std::vector<std::string>{"lib 2.0.0@0"});
    ASSERT_TRUE(resolve(origins, system_lib, {{"app"}, false}, plan, error)) << error;
    EXPECT_EQ(sorted(steps(plan)), (std::vector<std::string>{"app 1.0.0@0", "lib 2.0.0@0"}));
    // Satisfied by the system's: nothing more.
    ASSERT_TRUE(resolve(origins, system_lib, {{"old"}, false}, plan, error)) << error;
    EXPECT_EQ(steps(plan), std::vector<std::string>{"old 1.0.0@0"});
    // An upgrade of everything leaves the system's packages to the system.
    ASSERT_TRUE(resolve(origins, system_lib, {{}, true}, plan, error)) << error;
    EXPECT_TRUE(plan.empty());

    // The user's older copy beside the system's is updated, named or not.
    std::vector<InstalledPackage> both = {merged("tool", "1.0.0", false), merged("tool", "1.0.0")};
    // Both requests must lead to the same plan, since tool 1.0.0 is now in the target too. The
    // system's copy of the same name and version must not hide it.
    for (const ResolveRequest &request : {ResolveRequest{{"tool"}, false}, ResolveRequest{{}, true}}) {
        ASSERT_TRUE(resolve(origins, both, request, plan, error)) << error;
        ASSERT_EQ(steps(plan), std::vector<std::string>{"update tool 1.1.0@0"});
        // The version replaced is that of the user's copy.
        EXPECT_EQ(plan[0].old_version, "1.0.0");
    }
    // A named package of the user's own is brought to its best version.
    ASSERT_TRUE(resolve(origins, {merged("tool", "1.0.0")}, {{"tool"}, false}, plan, error)) << error;
    EXPECT_EQ(steps(plan), std::vector<std::string>{"update tool 1.1.0@0"});
}

// A package a rollback holds stays at its version unless it is named:
// an upgrade passes it over (and names it as held back), and a request
// that needs it updated fails naming it.
TEST(Resolver, HeldPackagesStayUnlessNamed)
{
    // Two chains hang on app: user 1.0.0 works with app 1.0.0, but user 2.0.0 and new both need
    // app 2.0.0. Holding app at 1.0.0 therefore also blocks packages that carry no hold
    // themselves.
    std::vector<OriginIndex> origins = {origin(
        "http://a", {entry("app", "1.0.0"), entry("app", "2.0.0"), entry("lib", "2.0.0"),
                     entry("user", "1.0.0", {{"app", "1.0.0"}}), entry("user", "2.0.0", {{"app", "2.0.0"}}),
                     entry("new", "1.0.0", {{"app", "2.0.0"}})})};
    InstalledPackage app = merged("app", "1.0.0");
    // The hold is on app alone; lib and user are free to move.
    app.held = true;
    const std::vector<InstalledPackage> installed = {app, merged("lib", "1.0.0"), merged("user", "1.0.0")};
    struct Case {
        const char *what;
        ResolveRequest request;
        // A request can resolve to an empty plan and still report a hold, as naming user does: it
        // is merged already and its update is out of reach. Naming new fails, because no version
        // of it is there to fall back on.
        bool resolves;
        // Checked after a refusal too, where the plan must be empty.
        std::vector<std::string> steps; // sorted
        // Naming app lifts its hold, so it is not reported then; in the upgrade this also frees
        // user to reach 2.0.0, which makes three updates instead of one.
        bool held_back;                 // app is named as held back
    } cases[] = {
        // user 2.0.0 needs app 2.0.0: it stays too.
        {"an upgrade", {{}, true}, true, {"update lib 2.0.0@0"}, true},
        {"the held package named", {{"app"}, false}, true, {"update app 2.0.0@0"}, false},
        {"named in an upgrade", {{"app"}, true}, true,
         {"update app 2.0.0@0", "update lib 2.0.0@0", "update user 2.0.0@0"}, false},
        {"another package named", {{"lib"}, false}, true, {"update lib 2.0.0@0"}, false},
        // Merged, user stays where it is; new cannot be merged.
        {"a dependent that needs it updated", {{"user"}, false}, true, {}, true},
        {"a new package that needs it updated", {{"new"}, false}, false, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PlanStep> plan;
        // Filled through the optional last argument of resolve(), which the other tests leave out.
        std::vector<const InstalledPackage *> held;
        std::string error;
        ASSERT_EQ(resolve(origins, installed, c.request, plan, error, &held), c.resolves) << error;
        EXPECT_EQ(sorted(steps(plan)), c.steps);
        // Has to stop the test on a wrong count, because held[0] is read next.
        ASSERT_EQ(held.size(), c.held_back ? 1u : 0u);
        if (c.held_back) {
            EXPECT_EQ(held[0]->name, "app");
        }
        // Only the holds stand in the way: no solver text to add.
        if (!c.resolves) {
            EXPECT_EQ(error, "");
        }
    }
}

// a needs b and b needs a, so neither can be completed before the other. Asking for a alone must
// bring both, and the order between them is left open by sorting.
TEST(Resolver, CyclesInstallTogether)
{
    std::vector<OriginIndex> origins = {origin("http://a", {entry("a", "1.0.0", {{"b", "1.0.0"}}),
                                                             entry("b", "1.0.0", {{"a", "1.0.0"}})})};
    std::vector<PlanStep> plan;
    std::string error;
    ASSERT_TRUE(resolve(origins, {}, {{"a"}, false}, plan, error)) << error;
    EXPECT_EQ(sorted(steps(plan)), (std::vector<std::string>{"a 1.0.0@0", "b 1.0.0@0"}));
}

TEST(Resolver, NamesWhatCannotBeDone)
{
    // lib is published, but at 1.0.0 where app needs 2.0.0. The conflict between x and y is
    // declared by x alone and must still count when both are asked for.
    std::vector<OriginIndex> origins = {origin(
        "http://a", {entry("app", "1.0.0", {{"lib", "2.0.0"}}), entry("lib", "1.0.0"),
                     entry("x", "1.0.0", {}, {"y"}), entry("y", "1.0.0")})};
    std::vector<PlanStep> plan;
    std::string error;
    EXPECT_FALSE(resolve(origins, {}, {{"app"}, false}, plan, error));
    EXPECT_NE(error.find("lib"), std::string::npos) << error;
    EXPECT_FALSE(resolve(origins, {}, {{"x", "y"}, false}, plan, error));
    EXPECT_NE(error.find("conflict"), std::string::npos) << error;
    // The same conflict, now with y merged and not asked for: x is refused instead of y being
    // removed to make room.
    std::vector<InstalledPackage> installed = {merged("y", "1.0.0")};
    EXPECT_FALSE(resolve(origins, installed, {{"x"}, false}, plan, error));
    EXPECT_FALSE(resolve(origins, {}, {{"nothing"}, false}, plan, error));
    EXPECT_NE(error.find("no repository has a package named nothing"), std::string::npos) << error;
}

// Refusals in the project's words, each package by repository, name and
// version, and a merged one by where it is.
TEST(Resolver, SaysItsRefusalsInTheProjectsWords)
{
    // Each entry is made for one kind of refusal: enemy conflicts with appx, unmet needs a name
    // that no one publishes, and old needs appx 2.0.0 where 1.0.0 is the highest. Case by case,
    // the same appx is published, merged by the user or merged in the system istore, and the
    // advice in the message changes with it.
    std::vector<OriginIndex> origins = {origin(
        "http://a", {entry("appx", "1.0.0"), entry("enemy", "1.0.0", {}, {"appx"}),
                     entry("unmet", "1.0.0", {{"libnew", "9.9.9"}}),
                     entry("old", "1.0.0", {{"appx", "2.0.0"}}), entry("hater", "1.0.0", {}, {"appx"})})};
    struct Case {
        std::string name;
        std::vector<InstalledPackage> installed;
        std::vector<std::string> names;
        std::string message;
    };
    InstalledPackage hater = merged("hater", "1.0.0");
    // Here the conflict comes from the merged package's own relations, and the package asked for,
    // appx, declares none. The message has to turn the sentence round and name hater as the one to
    // remove.
    hater.conflicts = {"appx"};
    const std::vector<Case> cases = {
        {"a conflict within the request", {}, {"appx", "enemy"},
         "cannot merge core/enemy 1.0.0: it conflicts with appx, which core/appx 1.0.0 of the same "
         "request brings; ask for one of them only"},
        {"a conflict with the target's own", {merged("appx", "1.0.0")}, {"enemy"},
         "cannot merge core/enemy 1.0.0: it conflicts with appx, which is merged in the istore of "
         "uid 1000; remove core/appx first"},
        {"a conflict with the system's", {merged("appx", "1.0.0", false)}, {"enemy"},
         "cannot merge core/enemy 1.0.0: it conflicts with appx, which is merged in the system "
         "istore; it cannot be merged beside it"},
        {"a merged package conflicts", {hater}, {"appx"},
         "cannot merge core/appx 1.0.0: core/hater 1.0.0, merged in the istore of uid 1000, "
         "conflicts with it; remove core/hater first"},
        {"nothing provides the name", {}, {"unmet"},
         "cannot merge core/unmet 1.0.0: it depends on libnew 9.9.9 or later, which no repository has"},
        {"only older versions", {merged("appx", "1.0.0", false)}, {"old"},
         "cannot merge core/old 1.0.0: it depends on appx 2.0.0 or later, and only core/appx 1.0.0 "
         "and core/appx 1.0.0 (merged in the system istore) are there"},
        {"no such name", {}, {"nothing"},
         "cannot resolve the request: no repository has a package named nothing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The third member is the phrase the messages use for the target, as in "merged in the
        // istore of uid 1000". It is given by the caller, since an InstalledPackage says no more
        // than whether it is in the target.
        ResolveRequest request{c.names, false, "the istore of uid 1000"};
        std::vector<PlanStep> plan;
        std::string error;
        EXPECT_FALSE(resolve(origins, c.installed, request, plan, error));
        // Compares the whole message, so a change of wording in the resolver has to be made here
        // as well.
        EXPECT_EQ(error, c.message);
    }
}

// A package asked for by repository and version: the highest that fits.
TEST(Resolver, TakesRepositoriesAndVersionBounds)
{
    // The highest lib, 3.0.0, belongs to another repository but to the same origin. A bare "lib"
    // may take it, while "core/lib" has to pass it over for 2.0.0.
    IndexEntry extra = entry("lib", "3.0.0");
    extra.repo = "extra";
    std::vector<OriginIndex> origins = {origin(
        "http://a", {entry("lib", "1.0.0"), entry("lib", "1.5.0"), entry("lib", "2.0.0"), extra,
                     entry("libfoo", "1.0.0"), entry("tool", "1.0.0")})};
    struct Case {
        std::string asked;
        std::vector<InstalledPackage> installed;
        std::vector<std::string> steps;
    };
    // A merged version that fits is not enough by itself: "lib>=1.2.0" with 1.5.0 merged still
    // goes to 3.0.0, the highest that fits. With "core/lib=1.5.0" the merged copy is the highest
    // that fits, so the plan is empty. A system copy of lib 1.0.0 leads to a new package, not an
    // update.
    const std::vector<Case> cases = {
        {"lib", {}, {"lib 3.0.0@0"}},
        {"core/lib", {}, {"lib 2.0.0@0"}},
        {"lib=1.5.0", {}, {"lib 1.5.0@0"}},
        {"core/lib>=1.2.0", {}, {"lib 2.0.0@0"}},
        {"lib>=1.2.0", {merged("lib", "1.5.0")}, {"update lib 3.0.0@0"}},
        {"core/lib=1.5.0", {merged("lib", "1.5.0")}, {}},
        {"lib=2.0.0", {merged("lib", "1.5.0")}, {"update lib 2.0.0@0"}},
        {"core/lib", {merged("lib", "1.0.0", false)}, {"lib 2.0.0@0"}},
        // Other merged packages are no answer to the one asked for.
        {"core/lib", {merged("tool", "1.0.0"), merged("lib", "1.0.0", false)}, {"lib 2.0.0@0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        std::vector<PlanStep> plan;
        std::string error;
        ASSERT_TRUE(resolve(origins, c.installed, {{c.asked}, false}, plan, error)) << error;
        EXPECT_EQ(steps(plan), c.steps);
    }

    // Three kinds of refusal are kept apart: a well-formed request that no package fits, a text
    // that is no request at all, and an unknown name. The last one suggests near names: "lbi"
    // finds lib, "libfo" finds libfoo but not lib, and "zzzzzz" finds nothing, so the bracket is
    // left out.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"lib=9.0.0", "cannot resolve the request: no repository has a package that fits lib=9.0.0"},
        {"other/lib", "cannot resolve the request: no repository has a package that fits other/lib"},
        {"lib>=x", "cannot resolve the request: 'lib>=x' is not NAME, REPO/NAME, NAME=VERSION or "
                   "NAME>=VERSION"},
        {"/lib", "cannot resolve the request: '/lib' is not NAME, REPO/NAME, NAME=VERSION or "
                 "NAME>=VERSION"},
        {"lbi", "cannot resolve the request: no repository has a package named lbi (the nearest "
                "names: lib)"},
        {"libfo", "cannot resolve the request: no repository has a package named libfo (the "
                  "nearest names: libfoo)"},
        {"zzzzzz", "cannot resolve the request: no repository has a package named zzzzzz"},
    };
    for (const auto &[asked, message] : refused) {
        std::vector<PlanStep> plan;
        std::string error;
        EXPECT_FALSE(resolve(origins, {}, {{asked}, false}, plan, error)) << asked;
        EXPECT_EQ(error, message);
    }
}

// 1.0.0-rc.1 is below 1.0.0-rc1 in the package model (whose installer
// refuses a downgrade): neither an upgrade nor a named package goes from
// a merged rc1 to a published rc.1, and "at least rc1" is not met by it.
TEST(Resolver, FollowsThePackageModelsOrder)
{
    // The part after the dash is ordered as text, not as a number: "rc.1" comes before "rc1"
    // because "." sorts before "1", and "rc10" comes before "rc9" because "1" sorts before "9".
    std::vector<OriginIndex> origins = {origin(
        "http://a", {entry("lib", "1.0.0-rc.1"), entry("app", "1.0.0", {{"lib", "1.0.0-rc1"}}),
                     entry("tool", "1.0.0-rc9"), entry("tool", "1.0.0-rc10")})};
    std::vector<InstalledPackage> installed = {merged("lib", "1.0.0-rc1")};
    std::vector<PlanStep> plan;
    std::string error;
    ASSERT_TRUE(resolve(origins, installed, {{}, true}, plan, error)) << error;
    // The streamed steps(plan)[0] is evaluated only when the check fails, and then the plan has a
    // first step, so an empty plan is not indexed.
    EXPECT_TRUE(plan.empty()) << steps(plan)[0];
    ASSERT_TRUE(resolve(origins, installed, {{"lib"}, false}, plan, error)) << error;
    EXPECT_TRUE(plan.empty()) << steps(plan)[0];
    ASSERT_TRUE(resolve(origins, {}, {{"tool"}, false}, plan, error)) << error;
    // rc9 is chosen over rc10, which a numeric reading would prefer.
    EXPECT_EQ(steps(plan), std::vector<std::string>{"tool 1.0.0-rc9@0"});

    // The merged rc1 meets app's dependency; the published rc.1 alone
    // does not, and the message gives the versions as they are written.
    ASSERT_TRUE(resolve(origins, installed, {{"app"}, false}, plan, error)) << error;
    EXPECT_EQ(steps(plan), std::vector<std::string>{"app 1.0.0@0"});
    // With nothing merged, the published rc.1 is the sole candidate for lib and lies below the rc1
    // that app asks for.
    EXPECT_FALSE(resolve(origins, {}, {{"app"}, false}, plan, error));
    EXPECT_NE(error.find("lib 1.0.0-rc1 or later"), std::string::npos) << error;
    EXPECT_NE(error.find("core/app 1.0.0"), std::string::npos) << error;
    // The slash in "core/app" is followed by a letter, so a proper package name does not trip this
    // check.
    EXPECT_EQ(error.find("/0"), std::string::npos) << error;
}

} // namespace
