#include "origin_index.h"

#include "base/sha256.h"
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

namespace {

// Why an index of `serial` with `sha256` may not follow the one seen
// (`seen_serial`, `seen_sha256`); empty when it may.
std::string goes_back(uint64_t serial, const std::string &sha256, uint64_t seen_serial,
                      const std::string &seen_sha256)
{
    if (serial < seen_serial)
        return "the index has serial " + std::to_string(serial) + ", older than the " +
               std::to_string(seen_serial) + " already seen: an old index is being replayed";
    if (serial == seen_serial && sha256 != seen_sha256)
        return "the index differs from the one already seen under the same serial " +
               std::to_string(serial);
    return {};
}

// Enters the index taken in the record of serials seen, judged there once
// more under its lock (another client may have entered a newer one since).
bool enter_seen(SeenSerials &seen, const std::string &origin, const Index &index,
                const std::string &sha256, std::string &error)
{
    SeenSerials::Verdict verdict;
    std::optional<SeenSerials::Seen> before;
    if (!seen.admit(origin, index.serial, sha256, verdict, before, error))
        return false;
    if (before)
        error = goes_back(index.serial, sha256, before->serial, before->sha256);
    return error.empty();
}

} // namespace

bool load_origin_index(const ClientConfig &config, const std::string &origin, Cache &cache,
                       SeenSerials &seen, const IndexPolicy &policy, Fetcher &fetch,
                       OriginIndex &out, std::string &warning, std::string &error)
{
    out.origin = origin;
    warning.clear();
    std::optional<SeenSerials::Seen> recorded;
    if (!seen.seen(origin, recorded, error))
        return false;
    std::string cached_raw, cached_sig, cached_sha;
    Index cached;
    bool have_cached = false;
    // A cached index older than one seen (the cache kept an earlier one
    // while a newer was taken) is no cached index.
    bool cached_behind = false;
    if (cache.read_index(origin, cached_raw, cached_sig)) {
        std::string ignored;
        have_cached = accept_index(config, origin, cached_raw, cached_sig, policy.allow_untrusted,
                                   cached, ignored);
        cached_sha = have_cached ? zv::sha256_hex(cached_raw) : "";
        cached_behind = have_cached && recorded &&
                        !goes_back(cached.serial, cached_sha, recorded->serial, recorded->sha256)
                             .empty();
        have_cached = have_cached && !cached_behind;
    }
    bool usable = have_cached && cached.valid_until > policy.now;
    // The cached index taken: the record learns of it when it did not
    // know it (a record younger than the cache). One that another client
    // raised past it since it was read above stays as it is: the cache is
    // no network, and nothing here was replayed.
    auto take_cached = [&] {
        SeenSerials::Verdict verdict;
        std::optional<SeenSerials::Seen> before;
        if (!seen.admit(origin, cached.serial, cached_sha, verdict, before, error))
            return false;
        out.index = std::move(cached);
        return true;
    };
    if (policy.offline) {
        if (!usable) {
            error = cached_behind ? "the cached index is older than the serial " +
                                        std::to_string(recorded->serial) +
                                        " already seen, and nothing is fetched offline"
                    : have_cached ? "the cached index expired (serial " +
                                        std::to_string(cached.serial) + ") and nothing is fetched offline"
                                  : "no index of it is cached, and nothing is fetched offline";
            return false;
        }
        return take_cached();
    }
    if (usable && !policy.refresh && !policy.check)
        return take_cached();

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
        return take_cached();
    }
    if (local)
        got = Validator{};
    if (checking && (unchanged || raw == cached_raw)) {
        if (!unchanged && (got.etag != since.etag || got.modified != since.modified))
            cache.keep_index(origin, cached.serial, cached_raw, cached_sig, got);
        return take_cached();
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
    const std::string sha = zv::sha256_hex(raw);
    if (have_cached) {
        error = goes_back(index.serial, sha, cached.serial, cached_sha);
        if (!error.empty())
            return false;
    }
    if (!enter_seen(seen, origin, index, sha, error))
        return false;
    cache.keep_index(origin, index.serial, raw, sig, got);
    out.index = std::move(index);
    return true;
}

} // namespace zvrepo
