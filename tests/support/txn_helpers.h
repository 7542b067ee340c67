// Helpers for the transaction, removal and crash tests: istores set up as
// the administration code leaves them, hand-made installations, and a
// snapshot of what an istore holds.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "support/sandbox.h"
#include "zarvane.h"

namespace zvtest {

// The user istore of `uid`, as zv_init_user makes it.
inline void make_user_istore(uint32_t uid = 1000)
{
    ASSERT_EQ(zv_mkdir(&zv_root), 0);
    ASSERT_EQ(zv_mkdir(&zv_usr), 0);
    ASSERT_EQ(zv_mkdir(&zv_usr_index), 0);
    ASSERT_EQ(zv_mkdir(&zv_usr_store), 0);
    mkdirs("/zarvane/usr/links", 0700);
    ASSERT_EQ(zv_init_user(uid, false), 0);
}

// The system istore, with a first index and its `current` link.
inline void make_sys_istore()
{
    ASSERT_EQ(zv_mkdir(&zv_root), 0);
    ASSERT_EQ(zv_mkdir(&zv_sys), 0);
    ASSERT_EQ(zv_init_sys(false), 0);
    zv_context live;
    ASSERT_EQ(zv_init_live_context(&live, ZV_SCOPE_SYS, 0), 0);
    ASSERT_EQ(zv_rebuild_index(&live), 0);
}

// What an installation leaves in a store: the version directory
// REPO/NAME/NAME-VER with the given files (path below it, contents).
inline std::string add_version(const std::string &store, const std::string &repo,
                               const std::string &name, const std::string &ver,
                               const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string dir = store + "/" + repo + "/" + name + "/" + name + "-" + ver;
    mkdirs(dir, 0700);
    for (const auto &[rel, text] : files) {
        std::string path = dir + "/" + rel;
        mkdirs(path.substr(0, path.rfind('/')), 0700);
        write_file(path, text);
    }
    return dir;
}

// A hand-made installation on a context: the version directory, then the
// index rebuilt and, on a live context, everything linked again.
inline void install_by_hand(const zv_context &ctx, const std::string &repo,
                            const std::string &name, const std::string &ver,
                            const std::vector<std::pair<std::string, std::string>> &files)
{
    add_version(ctx.store, repo, name, ver, files);
    ASSERT_EQ(zv_rebuild_index(&ctx), 0);
    if (!ctx.staged) {
        ASSERT_EQ(zv_relink_store(&ctx), 0);
    }
}

// The package lines of the index that `current` names, as
// "repo::name::version", sorted.
inline std::vector<std::string> current_index(const std::string &index_dir)
{
    std::vector<std::string> lines;
    FILE *f = std::fopen((index_dir + "/current").c_str(), "r");
    if (!f) {
        lines.push_back("<no current index>");
        return lines;
    }
    zv_index idx;
    EXPECT_EQ(zv_parse_index(&idx, f), 0);
    std::fclose(f);
    for (size_t i = 0; i < idx.count; ++i)
        lines.push_back(std::string(idx.entries[i].repo) + "::" + idx.entries[i].name +
                        "::" + idx.entries[i].version);
    zv_free_index(&idx);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Everything an istore holds that a user can see: the store with every
// file's contents, the packages of the current index and the links tree.
struct IstoreState {
    std::vector<std::string> store;
    std::vector<std::string> index;
    std::vector<std::string> links;
    bool operator==(const IstoreState &) const = default;
};

inline std::vector<std::string> tree_with_contents(const std::string &root)
{
    std::vector<std::string> out;
    if (!is_dir(root)) {
        out.push_back("<missing>");
        return out;
    }
    for (const std::string &entry : tree(root)) {
        std::string full = root + "/" + entry;
        bool plain = entry.back() != '/' && entry.find(" -> ") == std::string::npos;
        out.push_back(plain ? entry + " = " + read_file(full) : entry);
    }
    return out;
}

inline IstoreState istore_state(const zv_context &live)
{
    IstoreState s;
    s.store = tree_with_contents(live.store);
    s.index = current_index(live.index);
    s.links = is_dir(live.links) ? tree(live.links) : std::vector<std::string>{"<missing>"};
    return s;
}

// Whether a stage of uid 1000's istore started now holds what its live
// trees hold (names, targets, contents, the index directory and its
// current index); the stage is aborted again.
inline bool stage_mirrors_live()
{
    zv_context stage;
    if (zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000) != 0)
        return false;
    zv_context live;
    zv_init_live_context(&live, ZV_SCOPE_USR, 1000);
    bool same = tree_with_contents(stage.store) == tree_with_contents(live.store) &&
                list_dir(stage.index) == list_dir(live.index) &&
                current_index(stage.index) == current_index(live.index) &&
                tree(stage.links) == tree(live.links);
    return zv_abort_transaction(&stage) == 0 && same;
}

inline std::string describe(const IstoreState &s)
{
    std::string out = "store:\n";
    for (const auto &e : s.store)
        out += "  " + e + "\n";
    out += "index:\n";
    for (const auto &e : s.index)
        out += "  " + e + "\n";
    out += "links:\n";
    for (const auto &e : s.links)
        out += "  " + e + "\n";
    return out;
}

inline zv_context live_context(int scope = ZV_SCOPE_USR, uint32_t uid = 1000)
{
    zv_context ctx;
    EXPECT_EQ(zv_init_live_context(&ctx, scope, uid), 0);
    return ctx;
}

} // namespace zvtest
