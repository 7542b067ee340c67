#include "origin_index.h"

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
                       std::string &error)
{
    out.origin = origin;
    std::string cached_raw, cached_sig;
    Index cached;
    bool have_cached = false;
    if (cache.read_index(origin, cached_raw, cached_sig)) {
        std::string ignored;
        have_cached = accept_index(config, origin, cached_raw, cached_sig, policy.allow_untrusted,
                                   cached, ignored);
    }
    if (have_cached && !policy.refresh && cached.valid_until > policy.now) {
        out.index = std::move(cached);
        return true;
    }

    std::string raw, sig;
    if (!fetch.to_string(file_url(origin, kIndexName), raw, kMaxIndexBytes, error)) {
        error = "cannot fetch " + std::string(kIndexName) + ": " + error;
        return false;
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
    cache.keep_index(origin, raw, sig);
    out.index = std::move(index);
    return true;
}

} // namespace zvrepo
