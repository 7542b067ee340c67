// Versions as ranks for libsolv: libsolv's own comparison of the evrs
// must order every pair as the package model does, and dependency bounds
// must be met by exactly the versions at or above them.
#include <gtest/gtest.h>

#define LIBSOLV_SOLVABLE_PREPEND_DEP
extern "C" {
#include <solv/evr.h>
#include <solv/pool.h>
}

#include "version_rank.h"

using namespace zvrepo;

namespace {

int sign(int v)
{
    return (v > 0) - (v < 0);
}

struct Pair {
    const char *a;
    const char *b;
    int order;  // of a against b, by the rules of semantic versioning
};

// Where a text order (Debian's, RPM's) and the model part ways, and where
// they agree.
const Pair kPairs[] = {
    {"1.0.0-rc.1", "1.0.0-rc1", -1},     // "rc" is a prefix of "rc1"
    {"1.0.0-rc9", "1.0.0-rc10", 1},      // letters and digits: byte order
    {"1.0.0-rc.9", "1.0.0-rc.10", -1},   // digits only: by number
    {"1.0.0-alpha1", "1.0.0-alpha.1", 1},
    {"1.0.0-alpha", "1.0.0-alpha.1", -1},  // a shorter list first
    {"1.0.0-alpha", "1.0.0-beta", -1},
    {"1.0.0-alpha.beta", "1.0.0-beta", -1},
    {"1.0.0-Beta", "1.0.0-beta", -1},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // a number below a word
    {"1.0.0-10", "1.0.0-1a", -1},
    {"1.0.0-2", "1.0.0-10", -1},
    {"1.0.0-1", "1.0.0-a", -1},
    {"1.0.0-0.3.7", "1.0.0-0.3.7.0", -1},
    {"1.0.0-x.7.z.92", "1.0.0-x.7.z.93", -1},
    {"1.0.0-a-b", "1.0.0-a", 1},         // "-" inside an identifier
    {"1.0.0-a-b", "1.0.0-a.b", 1},
    {"1.0.0-rc.1+build.5", "1.0.0-rc.1", 0},  // build metadata takes no part
    {"1.0.0-rc.1+a", "1.0.0-rc.1+b", 0},
    {"1.0.0-rc.1+zzz", "1.0.0-rc.2", -1},
    {"1.0.0-rc1", "1.0.0", -1},
    {"1.0.0-rc.99", "1.0.0", -1},
    {"0.9.9", "1.0.0-0", -1},
    {"1.2.0", "1.10.0", -1},
    {"2.0.0-0", "1.99.99", 1},
    {"1.0.0", "1.0.0", 0},
};

TEST(VersionRanks, LibsolvOrdersTheEvrsAsThePackageModel)
{
    std::vector<Version> all;
    for (const Pair &p : kPairs)
        for (const char *text : {p.a, p.b})
            all.push_back(Version::parse(text));
    VersionRanks ranks(all);
    Pool *pool = pool_create();
    pool_setdisttype(pool, DISTTYPE_DEB);
    auto libsolv = [&](const Version &a, const Version &b) {
        std::string x = ranks.evr(a), y = ranks.evr(b);
        return sign(pool_evrcmp_str(pool, x.c_str(), y.c_str(), EVRCMP_COMPARE));
    };
    for (const Pair &p : kPairs) {
        Version a = Version::parse(p.a), b = Version::parse(p.b);
        EXPECT_EQ(sign(zv::compare_versions(a, b)), p.order) << p.a << " vs " << p.b;
        EXPECT_EQ(libsolv(a, b), p.order) << p.a << " vs " << p.b;
        EXPECT_EQ(libsolv(b, a), -p.order) << p.b << " vs " << p.a;
    }
    // Every pair of the versions above, not only the listed ones.
    for (const Version &a : all)
        for (const Version &b : all)
            EXPECT_EQ(libsolv(a, b), sign(zv::compare_versions(a, b))) << a.text() << " vs " << b.text();
    pool_free(pool);
}

TEST(VersionRanks, ABoundIsMetByThePoolVersionsAtOrAboveIt)
{
    std::vector<Version> pool_versions;
    for (const char *text : {"1.0.0-rc.1", "1.0.0-rc1", "1.0.0", "2.0.0"})
        pool_versions.push_back(Version::parse(text));
    VersionRanks ranks(pool_versions);
    Pool *pool = pool_create();
    pool_setdisttype(pool, DISTTYPE_DEB);
    for (const char *bound : {"0.1.0", "1.0.0-rc.0", "1.0.0-rc.1", "1.0.0-rc.1+b", "1.0.0-rc.5",
                              "1.0.0-rc10", "1.0.0-rc2", "1.0.0", "1.5.0", "2.0.0", "3.0.0"}) {
        Version at_least = Version::parse(bound);
        std::string bound_evr = ranks.evr(at_least);
        for (const Version &v : pool_versions) {
            std::string evr = ranks.evr(v);
            bool met = pool_evrcmp_str(pool, evr.c_str(), bound_evr.c_str(), EVRCMP_COMPARE) >= 0;
            EXPECT_EQ(met, zv::compare_versions(v, at_least) >= 0) << v.text() << " >= " << bound;
        }
    }
    pool_free(pool);
    EXPECT_EQ(ranks.count(), 4u);
}

TEST(VersionRanks, MessagesGetTheVersionTextsBack)
{
    VersionRanks ranks({Version::parse("1.0.0-rc1"), Version::parse("1.0.0-rc1+b7"),
                        Version::parse("2.0.0")});
    std::string installed = ranks.evr(Version::parse("1.0.0-rc1+b7"));
    std::string listed = ranks.evr(Version::parse("1.0.0-rc1"));
    std::string bound = ranks.evr(Version::parse("1.5.0"));  // met by 2.0.0 alone
    std::string past = ranks.evr(Version::parse("9.0.0"));
    EXPECT_NE(installed, listed);  // equal versions, each with its own text
    EXPECT_NE(bound, ranks.evr(Version::parse("2.0.0")));
    std::string message = "app-" + installed + ".noarch needs lib >= " + bound + ", lib-" + listed +
                          " and x >= " + past + "; /12 and a/b stay";
    EXPECT_EQ(ranks.readable(message), "app-1.0.0-rc1+b7.noarch needs lib >= 1.5.0, lib-1.0.0-rc1 "
                                       "and x >= 9.0.0; /12 and a/b stay");
}

} // namespace
