// Helpers for the tests of the checked restore that cut it short: a
// backup of a small istore, what a whole restore of it leaves, and the
// private directories a restore leaves behind.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "zarvane.h"

namespace zvtest {

inline const std::string kRestoreBackup = "/tmp/backup.tar.gz";

// Backs up an istore of uid 1000 holding `packages` packages of `files`
// files each (in two repositories, below nested directories), an older
// index file beside today's, and a hidden leftover of an index rebuild,
// into kRestoreBackup; then removes the istore, so that it can be
// restored.
inline void back_up_an_istore(int packages = 3, int files = 3)
{
    make_user_istore();
    zv_context live = live_context();
    for (int p = 0; p < packages; ++p) {
        std::vector<std::pair<std::string, std::string>> payload;
        const std::string name = "pkg" + std::to_string(p);
        for (int f = 0; f < files; ++f)
            payload.emplace_back("usr/share/" + name + "/d" + std::to_string(f % 3) + "/f" +
                                     std::to_string(f),
                                 name + " file " + std::to_string(f));
        payload.emplace_back("usr/bin/" + name, "#!/bin/sh\necho " + name + "\n");
        add_version(live.store, p % 2 ? "core" : "extra", name, "1.0.0", payload);
    }
    ASSERT_EQ(zv_rebuild_index(&live), 0);
    ASSERT_EQ(zv_relink_store(&live), 0);
    write_file(std::string(live.index) + "/index-01_01_2020@00:00", "uid = 1000\nlisted = 0\n\n",
               0600);
    write_file(std::string(live.index) + "/.index_tmp_AbCdEf", "", 0600);
    ASSERT_EQ(zv_backup_istore(kRestoreBackup.c_str(), "/zarvane/usr", "1000"), 0);
    ASSERT_EQ(std::system("rm -rf /zarvane/usr/index/1000 /zarvane/usr/store/1000 "
                          "/zarvane/usr/links/1000"),
              0);
}

// What a restored istore holds and who owns it: its contents as a user
// sees them, the owner and mode of each tree, and those of the entries of
// the index tree (by type, not name: today's index is named after the
// minute of the rebuild).
struct Restored {
    IstoreState contents;
    std::vector<std::string> owners;
    bool operator==(const Restored &) const = default;
};

// "OWNER MODE" of the entry at `path`, not followed; "missing" when
// there is none.
inline std::string owner_and_mode(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[64];
    std::snprintf(text, sizeof text, "%u %04o", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

inline Restored restored_state()
{
    Restored r;
    r.contents = istore_state(live_context());
    for (const char *tree : {"index", "store", "links"})
        r.owners.push_back(std::string(tree) + " " +
                           owner_and_mode(std::string("/zarvane/usr/") + tree + "/1000"));
    std::vector<std::string> entries;
    const std::string index = "/zarvane/usr/index/1000";
    for (const std::string &name : is_dir(index) ? list_dir(index) : std::vector<std::string>{}) {
        const std::string path = index + "/" + name;
        entries.push_back(std::string(is_symlink(path) ? "link " : "file ") +
                          owner_and_mode(path));
    }
    // Each kind once: a rebuild in another minute adds a file of its own.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    r.owners.insert(r.owners.end(), entries.begin(), entries.end());
    return r;
}

inline std::string describe(const Restored &r)
{
    std::string out = describe(r.contents) + "owners:\n";
    for (const std::string &line : r.owners)
        out += "  " + line + "\n";
    return out;
}

// The ways in as the tools leave them (root's, 0755), so that a user
// reaches their own trees.
inline void open_ways_in()
{
    for (const char *way : {"/zarvane", "/zarvane/usr", "/zarvane/usr/index", "/zarvane/usr/store",
                            "/zarvane/usr/links"})
        ASSERT_EQ(::chmod(way, 0755), 0) << way;
}

inline void PrintTo(const Restored &r, std::ostream *os)
{
    *os << "\n" << describe(r);
}

// Whether none of the three trees of uid 1000 is there.
inline bool istore_absent()
{
    for (const char *tree : {"index", "store", "links"})
        if (exists(std::string("/zarvane/usr/") + tree + "/1000"))
            return false;
    return true;
}

// The private directories that restores of uid 1000 left in /zarvane/usr.
inline std::vector<std::string> restore_leftovers()
{
    std::vector<std::string> out;
    if (!is_dir("/zarvane/usr"))
        return out;
    for (const std::string &name : list_dir("/zarvane/usr"))
        if (name.rfind(".restore-1000-", 0) == 0)
            out.push_back(name);
    return out;
}

} // namespace zvtest
