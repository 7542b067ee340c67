/*
 * Opens an operand's file, with the process's own rights or, when a uid is given, with that
 * user's. The second way looks up the user's groups, saves the current rights, switches, opens and
 * switches back. It changes the effective ids of the process, so it is meant for one running as
 * root. An OpenResult and an errno value report the outcome, and print_open_failure joins them in
 * one line.
 */
#include "operand_file.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "tool_output.h"

namespace zvtools {
namespace {

// The user's primary group and groups. sudo passes the primary group in
// SUDO_GID; a uid without a passwd entry gets that group (or the overflow
// group) alone.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

Identity identity_of(uid_t uid)
{
    Identity id{uid, 65534, {}};
    if (const passwd *pw = ::getpwuid(uid)) {
        id.gid = pw->pw_gid;
        int count = 32;
        // A list that does not fit is tried again with the size getgrouplist asks for: a user in
        // 40 groups fails with 32 slots and succeeds with 40. If it asks for no more, the size
        // doubles. After four failures the primary group alone is used.
        for (int tries = 0; tries < 4; ++tries) {
            id.groups.resize(static_cast<size_t>(count));
            int wanted = count;
            if (::getgrouplist(pw->pw_name, id.gid, id.groups.data(), &wanted) >= 0) {
                id.groups.resize(static_cast<size_t>(wanted));
                return id;
            }
            count = wanted > count ? wanted : count * 2;
        }
    } else if (const char *sudo_gid = std::getenv("SUDO_GID")) {
        char *end = nullptr;
        unsigned long value = std::strtoul(sudo_gid, &end, 10);
        // strtoul would also take leading spaces and a sign, hence the test of the first
        // character. "1000x" fails because `end` is not at the terminator, and an overflowing
        // number exceeds the limit.
        if (*sudo_gid >= '0' && *sudo_gid <= '9' && end && *end == '\0' && value <= 0x7fffffffUL)
            id.gid = static_cast<gid_t>(value);
    }
    id.groups.assign(1, id.gid);
    return id;
}

// Root's own rights, put back after the open.
struct Saved {
    gid_t egid;
    std::vector<gid_t> groups;
};

bool save_rights(Saved &saved)
{
    saved.egid = ::getegid();
    int count = ::getgroups(0, nullptr);
    if (count < 0)
        return false;
    saved.groups.resize(static_cast<size_t>(count));
    count = ::getgroups(count, saved.groups.data());
    if (count < 0)
        return false;
    saved.groups.resize(static_cast<size_t>(count));
    return true;
}

bool restore_rights(const Saved &saved)
{
    // The uid comes back first, because setting the gid and groups needs root's rights.
    return ::seteuid(0) == 0 && ::setegid(saved.egid) == 0 &&
           ::setgroups(saved.groups.size(), saved.groups.data()) == 0;
}

// Opens `operand` with the user's rights only: the groups, then the gid,
// then the uid are taken, and root's come back right after the open.
// Returns false when the rights could not be switched (nothing opened).
bool open_as_user(const char *operand, uid_t uid, zv::UniqueFd &fd, OpenResult &opened,
                  int &error)
{
    Identity id = identity_of(uid);
    Saved saved;
    if (!save_rights(saved))
        return false;
    // The uid goes last: once it is the user's, the process may no longer change its groups.
    bool dropped = ::setgroups(id.groups.size(), id.groups.data()) == 0 &&
                   ::setegid(id.gid) == 0 && ::seteuid(id.uid) == 0;
    if (dropped)
        opened = open_operand(operand, fd, error);
    // This runs even when the switch stopped halfway, since the groups may already be changed. If
    // it fails, the opened file is closed and the caller gets NotAsUser.
    if (!restore_rights(saved)) {
        fd.reset();
        return false;
    }
    return dropped;
}

} // namespace

OpenResult open_operand(const char *operand, zv::UniqueFd &fd, int &error)
{
    struct stat st;
    zv::OpenRegular opened = zv::open_regular_at(AT_FDCWD, operand, 0, fd, st);
    // errno is copied at once, before the calls that restore root's rights can overwrite it.
    error = opened == zv::OpenRegular::CannotOpen ? errno : 0;
    switch (opened) {
    case zv::OpenRegular::Ok: return OpenResult::Ok;
    case zv::OpenRegular::CannotOpen: return OpenResult::CannotOpen;
    case zv::OpenRegular::NotRegular: return OpenResult::NotRegular;
    }
    return OpenResult::CannotOpen;
}

OpenResult open_operand_as(const char *operand, std::optional<uint32_t> as_uid, zv::UniqueFd &fd,
                           int &error)
{
    error = 0;
    if (!as_uid)
        return open_operand(operand, fd, error);
    OpenResult opened = OpenResult::CannotOpen;
    if (!open_as_user(operand, static_cast<uid_t>(*as_uid), fd, opened, error))
        return OpenResult::NotAsUser;
    return opened;
}

const char *open_result_text(OpenResult result)
{
    switch (result) {
    case OpenResult::Ok: return "it was opened";
    case OpenResult::NotAsUser: return "it cannot be opened with the rights of the calling user";
    case OpenResult::CannotOpen: return "it cannot be opened";
    case OpenResult::NotRegular: return "it is not a regular file";
    }
    return "it cannot be read";
}

void print_open_failure(const char *operand, OpenResult opened, int error)
{
    // An error of 0 means there is no system reason to show, as for a file that is not regular.
    if (error != 0)
        print_error("Cannot use %s: %s (%s)", operand, open_result_text(opened),
                    std::strerror(error));
    else
        print_error("Cannot use %s: %s", operand, open_result_text(opened));
}

} // namespace zvtools
