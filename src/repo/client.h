// The client of zarvane_repo.h: one configuration, its cache and record
// of serials seen, the indexes loaded from its origins, a libcurl handle
// and the caller's sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache.h"
#include "client_config.h"
#include "fetch.h"
#include "origin_index.h"
#include "seen_serials.h"
#include "zarvane_repo.h"

struct zv_repo_client {
    zvrepo::ClientConfig config;
    bool opened = false;
    bool allow_untrusted = false;
    zvrepo::Cache cache;
    bool cache_open = false;
    bool cache_read_only = false;
    // Opened with the cache, written when the cache may be.
    zvrepo::SeenSerials seen;
    zvrepo::Fetcher fetcher;
    // One per configured origin, in priority order; an origin's index is
    // empty until it is loaded.
    std::vector<zvrepo::OriginIndex> origins;
    std::vector<bool> loaded;
    zv_repo_sink_fn sink = nullptr;
    void *sink_user = nullptr;
    std::string error;  // the last failure's message

    // Tells the sink, when there is one.
    void tell(zv_repo_event_kind kind, const std::string &text, uint64_t done = 0,
              uint64_t total = 0) const noexcept;

    // Keeps `message` as the last failure's and returns `code`.
    int fail(int code, std::string message);
};
