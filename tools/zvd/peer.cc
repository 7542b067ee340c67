/*
 * Decides from a uid and the configuration whether a user is served, and looks up a user's primary
 * gid. The verdict runs through root, the uid range, the password entry and the group in that
 * order, and the first check that fails gives the refusal text. The strings of a looked-up entry
 * lie in the caller's buffer, so that buffer must live as long as the entry is read.
 */
#include "peer.h"

#include <algorithm>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <vector>

#include "domain/layout.h"

namespace zvd {
namespace {

// The entries of the databases, read with buffers that grow.
bool user_entry(uint32_t uid, passwd &entry, std::vector<char> &buf)
{
    // ERANGE means the buffer was too small: 4096 bytes are tried first, then four times as many
    // up to 1 MiB, after which the user counts as not found.
    for (size_t size = 4096; size <= (1u << 20); size *= 4) {
        buf.resize(size);
        passwd *found = nullptr;
        int error = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
        if (error == ERANGE)
            continue;
        return error == 0 && found;
    }
    return false;
}

bool group_entry(const std::string &name, group &entry, std::vector<char> &buf)
{
    // Goes on to 16 MiB, since a group entry carries its whole member list.
    for (size_t size = 4096; size <= (1u << 24); size *= 4) {
        buf.resize(size);
        group *found = nullptr;
        int error = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (error == ERANGE)
            continue;
        return error == 0 && found;
    }
    return false;
}

} // namespace

std::string refusal_of_user(uint32_t uid, const Config &config)
{
    if (uid == 0)
        return std::string();
    const std::string who = "uid " + std::to_string(uid);
    // The higher bound wins, so a low uid_min cannot open the range below kFirstUserUid.
    const uint32_t low = std::max<uint32_t>(config.uid_min, zv::layout::kFirstUserUid);
    if (uid < low || uid > config.uid_max)
        return who + " is not a login user (uids " + std::to_string(low) + " to " +
               std::to_string(config.uid_max) + " of /etc/login.defs); zvd serves none other";
    passwd user{};
    std::vector<char> user_buf;
    if (!user_entry(uid, user, user_buf))
        return who + " has no entry in the password database; zvd serves none other";
    if (config.allowed_group.empty())
        return std::string();
    group allowed{};
    std::vector<char> group_buf;
    // Stays false when the configured group cannot be looked up, which then refuses everyone but
    // root.
    bool member = false;
    if (group_entry(config.allowed_group, allowed, group_buf)) {
        member = allowed.gr_gid == user.pw_gid;
        for (char **name = allowed.gr_mem; !member && name && *name; ++name)
            member = std::strcmp(*name, user.pw_name) == 0;
    }
    if (!member)
        return who + " is not a member of the group " + config.allowed_group +
               ", the only users zvd serves";
    return std::string();
}

bool primary_gid(uint32_t uid, uint32_t &gid)
{
    passwd user{};
    std::vector<char> buf;
    if (!user_entry(uid, user, buf))
        return false;
    gid = user.pw_gid;
    return true;
}

} // namespace zvd
