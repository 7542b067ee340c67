// Who may use zvd: root, and the users of the password database whose uid
// lies in the login range of /etc/login.defs (not nobody, system or
// dynamic users), members of the allowed group when zvd.conf names one.
// Membership is the group database's: the group is the user's primary
// group (the gid of their password entry) or lists them as a member.
#pragma once

#include <cstdint>
#include <string>

#include "zvd_config.h"

namespace zvd {

// Why `uid` may not use zvd, or an empty text when it may.
std::string refusal_of_user(uint32_t uid, const Config &config);

// The gid of the user's password entry (for SUDO_GID), or none.
bool primary_gid(uint32_t uid, uint32_t &gid);

} // namespace zvd
