// The index of one origin (a configured repository URL), accepted only
// when its signature verifies over the raw bytes with a key trusted for
// that origin, it has not expired, and its serial does not go back: not
// below the cached index's, nor below the highest the record of serials
// seen holds (which outlives the cache), nor another index under the same
// serial.
#pragma once

#include <ctime>
#include <string>

#include "cache.h"
#include "client_config.h"
#include "fetch.h"
#include "index_format.h"
#include "seen_serials.h"

namespace zvrepo {

struct OriginIndex {
    std::string origin;
    Index index;
};

struct IndexPolicy {
    bool refresh = false;          // fetch even when the cached index is usable
    bool check = false;            // ask the origin whether a usable cached index changed
    bool offline = false;          // never fetch: the cached index or nothing
    bool allow_untrusted = false;  // skip the signature (local testing only)
    std::time_t now = 0;
};

// Checks the signature of `raw` with the keys trusted for `origin`, then
// parses it. False with `error` set.
bool accept_index(const ClientConfig &config, const std::string &origin, const std::string &raw,
                  const std::string &signature, bool allow_untrusted, Index &index,
                  std::string &error);

// The index of `origin`: the cached one, verified again, when it is still
// valid, not older than the record says was seen, and no refresh is asked
// (with `check`, only when the origin says it is unchanged, or cannot be
// asked: `warning` then says so); otherwise a fetched one, which replaces
// the cached one at the cache's commit. Offline, only the cached one. The
// index taken is entered in `seen` when it is newer. False with `error`
// set.
bool load_origin_index(const ClientConfig &config, const std::string &origin, Cache &cache,
                       SeenSerials &seen, const IndexPolicy &policy, Fetcher &fetch,
                       OriginIndex &out, std::string &warning, std::string &error);

} // namespace zvrepo
