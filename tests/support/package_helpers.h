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

// Writes `members` as a package archive (gzip, restricted pax). Unlike
// write_archive it also writes hard-link entries (a regular-file member
// with a `link`).
inline void write_package(const std::string &path, const std::vector<Member> &members)
{
    struct archive *a = archive_write_new();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const Member &m : members) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.perm);
        bool hardlink = m.type == AE_IFREG && !m.link.empty();
        archive_entry_set_size(e, m.type == AE_IFREG && !hardlink
                                      ? static_cast<la_int64_t>(m.data.size()) : 0);
        if (m.type == AE_IFLNK)
            archive_entry_set_symlink(e, m.link.c_str());
        if (hardlink)
            archive_entry_set_hardlink(e, m.link.c_str());
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (!hardlink && !m.data.empty()) {
            EXPECT_EQ(archive_write_data(a, m.data.data(), m.data.size()),
                      static_cast<la_ssize_t>(m.data.size()));
        }
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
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
