// The configuration of zvget: repositories in priority order, trusted
// keys (each optionally limited to some origins), the limits of a
// download, and where the cache and the record of serials seen live.
//
//   DIR/repositories   one URL a line (https://, http:// or file://),
//                      '#' starts a comment
//   DIR/keys/*.pub     minisign public keys; further lines
//                      "origin URL" limit a key to those repositories
//   DIR/zvget.conf     optional: "connect-timeout SECONDS",
//                      "stall-timeout SECONDS", "min-rate BYTES",
//                      "deadline-rate BYTES", '#' comments
#pragma once

#include <string>
#include <vector>

#include "fetch.h"
#include "signature.h"
#include "zarvane_repo.h"

namespace zvrepo {

inline constexpr const char *kDefaultConfigDir = ZV_REPO_DEFAULT_CONFIG_DIR;
inline constexpr const char *kDefaultCacheDir = ZV_REPO_DEFAULT_CACHE_DIR;
inline constexpr const char *kDefaultStateDir = ZV_REPO_DEFAULT_STATE_DIR;
// A file of the configuration (repositories, a key file, zvget.conf)
// larger than this is refused unread.
inline constexpr size_t kMaxConfigBytes = 1u << 20;

struct TrustedKey {
    std::string file;                  // for messages
    PublicKey key;
    std::vector<std::string> origins;  // empty: trusted for every origin
    bool trusted_for(const std::string &origin) const;
};

struct ClientConfig {
    std::string dir;
    std::string cache_dir;             // DIR/cache unless DIR is the default
    std::string state_dir;             // DIR/state unless DIR is the default
    std::vector<std::string> origins;  // priority order
    std::vector<TrustedKey> keys;
    TransferLimits limits;
};

// Reads the configuration in `dir` (the default directory when empty).
// False with `error` set on anything it cannot use.
bool load_client_config(const std::string &dir, ClientConfig &config, std::string &error);

// Whether `dir` is a directory that only root may change: it and every
// directory above it are root's and writable by no one else (a directory
// above may be sticky, where no one else renames what root owns). Its real
// path is set in `real`; false with `why` set when it is not such a
// directory. Root acting for a user reads only such a configuration: what
// the user may change would let them choose the keys root trusts and the
// places root writes its cache.
bool root_only_dir(const std::string &dir, std::string &real, std::string &why);

// The scheme of a usable repository URL ("https", "http", "file"), or
// empty when the URL is not one.
std::string url_scheme(const std::string &url);

} // namespace zvrepo
