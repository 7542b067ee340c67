// Building package archives and istores for the installation tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/archive_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

namespace zvtest {

// A manifest naming a package; `extra` is appended as further settings.
inline std::string manifest_text(const std::string &name, const std::string &version,
                                 const std::string &repo, const std::string &extra = "")
{
    return "PKG_NAME = \"" + name + "\";\nPKG_VER = \"" + version + "\";\nPKG_REPO = \"" + repo
           + "\";\n" + extra;
}

// A manifest of core/tool 1.0.0 padded with comment lines to exactly
// `size` bytes (at least 128).
inline std::string manifest_of_size(size_t size)
{
    std::string text = manifest_text("tool", "1.0.0", "core");
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on
    // "lit" + std::string(...).
    auto comment = [&text](size_t width) {
        text += '#';
        text.append(width, 'x');
        text += '\n';
    };
    while (text.size() + 64 <= size)
        comment(62);
    comment(size - text.size() - 2);
    return text;
}

inline Member manifest_member(const std::string &name, const std::string &version,
                              const std::string &repo,
                              const std::string &path = "manifest.zvpm.cfg")
{
    return file_member(path, manifest_text(name, version, repo));
}

// A hard-link entry `name` to `target`: a regular-file header carrying a
// link name and no data.
inline Member hardlink_member(const std::string &name, const std::string &target)
{
    return Member{name, AE_IFREG, 0644, "", target};
}

// A package archive is a plain member archive.
inline void write_package(const std::string &path, const std::vector<Member> &members)
{
    write_archive(path, members);
}

// The istore of user 1000, made by zv_init_user (with its first index and
// `current` link), and its live context.
inline zv_context user_istore()
{
    mkdirs("/zarvane/usr/index", 0700);
    mkdirs("/zarvane/usr/store", 0700);
    mkdirs("/zarvane/usr/links", 0700);
    EXPECT_EQ(zv_init_user(1000, false), 0);
    zv_context ctx;
    EXPECT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    return ctx;
}

} // namespace zvtest
