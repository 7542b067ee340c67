// Helpers for the link farm and repository lookup tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "zarvane.h"

namespace zvtest {

// Names of a directory in the order the listing yields them, names
// beginning with "." left out: the order the store walks see.
inline std::vector<std::string> listing_order(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (!dir) {
        ADD_FAILURE() << "cannot list " << path;
        return names;
    }
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// The live context of user 1000.
inline zv_context user_context()
{
    zv_context ctx;
    EXPECT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    return ctx;
}

} // namespace zvtest
