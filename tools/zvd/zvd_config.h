// zvd's settings: /etc/zarvane/zvd.conf ("name = value" lines, "#"
// comments) over the defaults below, and the login range of uids from
// /etc/login.defs. zvd(8) lists them.
#pragma once

#include <cstdint>
#include <string>

namespace zvd {

inline constexpr const char *kConfigPath = "/etc/zarvane/zvd.conf";
inline constexpr const char *kLoginDefs = "/etc/login.defs";

struct Config {
    unsigned max_connections = 64;         // connections in all
    unsigned max_user_connections = 4;     // connections of one uid
    unsigned max_descriptors = 32;         // package files of one request
    unsigned read_timeout = 10;            // seconds for the request to arrive
    unsigned idle_timeout = 60;            // seconds without work before a socket-activated exit
    unsigned starts_per_user = 30;         // requests of one uid ...
    unsigned start_window = 60;            // ... in this many seconds
    uint64_t write_buffer = 1 << 20;       // bytes kept for a client that reads slowly
    unsigned write_timeout = 30;           // seconds a client may read nothing
    uint64_t max_package_size = 1ull << 30;// bytes of one package file
    unsigned copy_timeout = 60;            // seconds to copy the package files
    uint64_t max_store_size = 0;           // bytes of one user's store; 0: no bound
    uint64_t min_free_space = 64ull << 20; // bytes free on /zarvane for a change to start
    std::string allowed_group;             // empty: every user of the login range
    bool create_istores = true;            // make a user's istore on first use
    uint32_t uid_min = 1000;               // login.defs UID_MIN
    uint32_t uid_max = 60000;              // login.defs UID_MAX
};

// Reads `path` (a missing file gives the defaults) and the login range
// from `login_defs`. False with `why` ("zvd.conf line 3: ...") for a
// line that is not a setting or a value out of its bounds.
bool load_config(const char *path, const char *login_defs, Config &config, std::string &why);

} // namespace zvd
