// Writing and reading gzip-compressed tar archives in tests, with
// libarchive directly, so that what the library writes is checked by an
// independent reader and what it reads can be shaped freely.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zvtest {

// One archive member. `type` is AE_IFREG, AE_IFDIR, AE_IFLNK, ...
struct Member {
    std::string name;
    unsigned type = AE_IFREG;
    mode_t perm = 0644;
    std::string data;      // contents of a regular file
    std::string link = {}; // target of a symbolic link

    bool operator==(const Member &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Member &m)
{
    return os << "{" << m.name << " type=0" << std::oct << m.type << " perm=0" << m.perm
              << std::dec << " size=" << m.data.size() << "}";
}

inline Member dir_member(const std::string &name, mode_t perm = 0755)
{
    return Member{name, AE_IFDIR, perm, "", ""};
}

inline Member file_member(const std::string &name, const std::string &data, mode_t perm = 0644)
{
    return Member{name, AE_IFREG, perm, data, ""};
}

inline Member link_member(const std::string &name, const std::string &target, mode_t perm = 0777)
{
    return Member{name, AE_IFLNK, perm, "", target};
}

// Writes `members` in order as a gzip-compressed restricted-pax tar. A
// regular-file member with a `link` is a hard-link entry (no data).
inline void write_archive(const std::string &path, const std::vector<Member> &members)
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

// What an archive holds, read back in order.
struct ReadBack {
    bool opened = false;
    bool gzip = false;       // the outermost filter is gzip
    bool tar = false;        // a tar format (ustar or pax)
    bool clean_end = false;  // the walk ended at ARCHIVE_EOF
    bool attributes_unset = true; // no member carries a time, owner or group
    std::vector<Member> members;
};

inline ReadBack read_archive(const std::string &path)
{
    ReadBack out;
    struct archive *a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    out.opened = true;
    struct archive_entry *e;
    int rc;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        Member m;
        m.name = archive_entry_pathname(e);
        m.type = archive_entry_filetype(e);
        m.perm = archive_entry_perm(e);
        if (m.type == AE_IFLNK && archive_entry_symlink(e))
            m.link = archive_entry_symlink(e);
        if (archive_entry_mtime(e) != 0 || archive_entry_uid(e) != 0 ||
            archive_entry_gid(e) != 0 || (archive_entry_uname(e) && *archive_entry_uname(e)) ||
            (archive_entry_gname(e) && *archive_entry_gname(e)))
            out.attributes_unset = false;
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            m.data.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(static_cast<la_int64_t>(m.data.size()), archive_entry_size(e)) << m.name;
        out.members.push_back(m);
    }
    out.clean_end = rc == ARCHIVE_EOF;
    out.gzip = archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
    out.tar = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
    archive_read_free(a);
    return out;
}

inline std::vector<std::string> names_of(const std::vector<Member> &members)
{
    std::vector<std::string> names;
    for (const Member &m : members)
        names.push_back(m.name);
    return names;
}

} // namespace zvtest
