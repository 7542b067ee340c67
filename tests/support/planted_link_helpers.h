// Links planted by the istore's user in directories that user owns, to
// check that root's operations never go through them.
#pragma once

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace zvtest {

// Opens the skeleton directories (0700, root's) to traversal, so that uid
// 1000 can reach the directories that it owns below them. Missing ones
// are made.
inline void let_user_reach_own_trees()
{
    for (const char *dir : {"/zarvane", "/zarvane/usr", "/zarvane/usr/links", "/zarvane/usr/store",
                            "/zarvane/usr/index", "/zarvane/usr/stage"}) {
        mkdirs(dir, 0711);
        ASSERT_EQ(::chmod(dir, 0711), 0) << dir;
    }
}

// Runs `fn` as uid 1000; it returns whether it succeeded.
inline void as_user(const std::function<bool()> &fn)
{
    EXPECT_EQ(run_as(1000, 1000, [&] { return fn() ? 0 : (errno ? errno : 1); }), 0)
        << "the user's own call failed";
}

// The user makes `at` a symbolic link to `target`.
inline void plant_link_as_user(const std::string &target, const std::string &at)
{
    as_user([&] { return ::symlink(target.c_str(), at.c_str()) == 0; });
}

// The user moves the entry `at` aside (to `at`.moved) and puts a link to
// `target` in its place, as the owner of its parent may.
inline void swap_for_link_as_user(const std::string &at, const std::string &target)
{
    as_user([&] {
        return ::rename(at.c_str(), (at + ".moved").c_str()) == 0
               && ::symlink(target.c_str(), at.c_str()) == 0;
    });
}

} // namespace zvtest
