#include "origin_index.h"

#include "client_config.h"

namespace zvrepo {

bool accept_index(const ClientConfig &config, const std::string &origin, const std::string &raw,
                  const std::string &signature, bool allow_untrusted, Index &index,
                  std::string &error)
{
    if (raw.size() > kMaxIndexBytes) {
        error = "the index is larger than " + std::to_string(kMaxIndexBytes) + " bytes";
        return false;
    }
    if (!allow_untrusted) {
        Signature sig;
        if (!parse_signature(signature, sig, error))
            return false;
        const TrustedKey *key = nullptr;
        bool known_elsewhere = false;
        for (const TrustedKey &k : config.keys) {
            if (k.key.id != sig.id)
                continue;
            if (k.trusted_for(origin)) {
                key = &k;
                break;
            }
            known_elsewhere = true;
        }
        if (!key) {
            error = "the index is signed with the key " + key_id_text(sig.id) +
                    (known_elsewhere ? ", which is not trusted for this repository"
                                     : ", which is not among the trusted keys in " + config.dir +
                                           "/keys");
            return false;
        }
        std::string why;
        if (!verify_signature(key->key, sig, raw, why)) {
            error = "the index fails its signature check: " + why;
            return false;
        }
    }
    std::string why;
    if (!parse_index(raw, index, why)) {
        error = why;
        return false;
    }
    return true;
}

bool load_origin_index(const ClientConfig &config, const std::string &origin, Cache &cache,
                       const IndexPolicy &policy, Fetcher &fetch, OriginIndex &out,
                       std::string &warning, std::string &error)
{
    out.origin = origin;
    warning.clear();
    std::string cached_raw, cached_sig;
    Index cached;
    bool have_cached = false;
    if (cache.read_index(origin, cached_raw, cached_sig)) {
        std::string ignored;
        have_cached = accept_index(config, origin, cached_raw, cached_sig, policy.allow_untrusted,
                                   cached, ignored);
    }
    bool usable = have_cached && cached.valid_until > policy.now;
    if (policy.offline) {
        if (!usable) {
            error = have_cached ? "the cached index expired (serial " +
                                      std::to_string(cached.serial) + ") and nothing is fetched offline"
                                : "no index of it is cached, and nothing is fetched offline";
            return false;
        }
        out.index = std::move(cached);
        return true;
    }
    if (usable && !policy.refresh && !policy.check) {
        out.index = std::move(cached);
        return true;
    }

    // A check asks for the index only if it changed: a file:// origin is
    // read again (that is cheap, and a file's time is too coarse to tell),
    // a server is asked with what it said of the cached copy.
    const bool local = url_scheme(origin) == "file";
    std::string raw, sig;
    Validator since, got;
    const bool checking = usable && !policy.refresh;
    if (checking && !local)
        since = cache.read_validator(origin);
    bool unchanged = false;
    std::string why;
    if (!fetch.to_string_if_changed(file_url(origin, kIndexName), since, raw, kMaxIndexBytes,
                                    unchanged, got, why)) {
        if (!checking) {
            error = "cannot fetch " + std::string(kIndexName) + ": " + why;
            return false;
        }
        warning = "cannot ask " + origin + " for a newer index (" + why +
                  "); the cached one (serial " + std::to_string(cached.serial) + ") is used";
        out.index = std::move(cached);
        return true;
    }
    if (local)
        got = Validator{};
    if (checking && (unchanged || raw == cached_raw)) {
        if (!unchanged && (got.etag != since.etag || got.modified != since.modified))
            cache.keep_index(origin, std::move(cached_raw), std::move(cached_sig), got);
        out.index = std::move(cached);
        return true;
    }
    if (!policy.allow_untrusted &&
        !fetch.to_string(file_url(origin, kSignatureName), sig, kMaxSignatureBytes, error)) {
        error = "cannot fetch " + std::string(kSignatureName) + ": " + error;
        return false;
    }
    Index index;
    if (!accept_index(config, origin, raw, sig, policy.allow_untrusted, index, error))
        return false;
    if (index.valid_until <= policy.now) {
        error = "the index expired (serial " + std::to_string(index.serial) +
                "); the repository must be published again";
        return false;
    }
    if (have_cached) {
        if (index.serial < cached.serial) {
            error = "the index has serial " + std::to_string(index.serial) +
                    ", older than the " + std::to_string(cached.serial) +
                    " already seen: an old index is being replayed";
            return false;
        }
        if (index.serial == cached.serial && raw != cached_raw) {
            error = "the index differs from the one already seen under the same serial " +
                    std::to_string(index.serial);
            return false;
        }
    }
    cache.keep_index(origin, raw, sig, got);
    out.index = std::move(index);
    return true;
}

} // namespace zvrepo
