// The client's life, its configuration, its cache and its indexes.
#include "client.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "api_support.h"
#include "signature.h"

using zvrepo::guarded;

namespace {

// Root acting for a user through sudo: the user chose the command line,
// so nothing of it may choose what root trusts or where root writes.
bool acting_for_user()
{
    // Both halves are needed: the variable alone can be set in a user's own process, and a real
    // uid of 0 alone is also root logged in directly.
    return std::getenv("SUDO_UID") && ::getuid() == 0;
}

// The fetcher takes a plain function and one pointer, so the client travels as `user`; zv_repo_new
// sets the two together.
void progress_to_sink(void *user, const std::string &label, uint64_t done, uint64_t total,
                      bool ended)
{
    static_cast<const zv_repo_client *>(user)->tell(
        ended ? ZV_REPO_EVENT_PROGRESS_END : ZV_REPO_EVENT_PROGRESS, label, done, total);
}

} // namespace

void zv_repo_client::tell(zv_repo_event_kind kind, const std::string &text, uint64_t done,
                          uint64_t total) const noexcept
{
    // Without a sink the event is dropped before any text is copied.
    if (!sink)
        return;
    // Names in it are outside text; without memory to show them so, the
    // text goes as it is.
    std::string shown;
    try {
        shown = zv::line_safe(text.c_str());
    } catch (...) {
    }
    // The event and its text live only for the duration of the call, so a sink that wants the text
    // later must copy it. An empty `shown` means line_safe threw or the text itself was empty; the
    // original text serves both cases.
    zv_repo_event event{kind, shown.empty() ? text.c_str() : shown.c_str(), done, total};
    sink(&event, sink_user);
}

// Stores the message and hands `code` back, so that a caller can record a failure and return it in
// one statement. The copy may throw when memory runs out; the callers run inside guarded, which
// then returns ZV_REPO_NO_MEMORY instead of `code`.
int zv_repo_client::fail(int code, std::string message)
{
    error = zv::line_safe(message.c_str());
    return code;
}

int zv_repo_new(zv_repo_client **client)
{
    if (!client)
        return ZV_REPO_MISUSE;
    *client = nullptr;
    if (!zvrepo::crypto_ready() || !zvrepo::fetch_ready())
        return ZV_REPO_INIT;
    // There is no client yet to hold a message, hence the null error. If the allocation throws,
    // `*client` is still the NULL set above.
    return guarded(nullptr, [&]() -> int {
        *client = new zv_repo_client();
        (*client)->fetcher.settings.progress = progress_to_sink;
        (*client)->fetcher.settings.progress_user = *client;
        return ZV_REPO_OK;
    });
}

void zv_repo_set_sink(zv_repo_client *client, zv_repo_sink_fn fn, void *user)
{
    if (!client)
        return;
    client->sink = fn;
    client->sink_user = user;
}

int zv_repo_open(zv_repo_client *client, const char *config_dir, unsigned flags)
{
    if (!client)
        return ZV_REPO_MISUSE;
    return guarded(&client->error, [&]() -> int {
        // `opened` is set as the very last step below, so a call that failed may be repeated,
        // while one that succeeded may not.
        if (client->opened)
            return client->fail(ZV_REPO_MISUSE, "zv_repo_open: the client is open already");
        if (flags & ~ZV_REPO_ALLOW_UNTRUSTED)
            return client->fail(ZV_REPO_MISUSE, "zv_repo_open: unknown flags");
        std::string dir = config_dir ? config_dir : "";
        std::string error;
        // An empty directory, given as NULL or "", skips this check and reaches load_client_config
        // as it is. Otherwise the path handed back by the check replaces the caller's, so what is
        // loaded is what was checked.
        if (!dir.empty() && acting_for_user()) {
            std::string real;
            if (!zvrepo::root_only_dir(dir, real, error))
                return client->fail(ZV_REPO_UNSAFE_CONFIG, error);
            dir = real;
        }
        zvrepo::ClientConfig config;
        if (!zvrepo::load_client_config(dir, config, error))
            return client->fail(ZV_REPO_CONFIG, error);
        // Refused before the client is changed: up to here the configuration is only a local.
        if ((flags & ZV_REPO_ALLOW_UNTRUSTED) && acting_for_user())
            return client->fail(ZV_REPO_UNTRUSTED_REFUSED,
                                "signatures are always checked when acting for a user through "
                                "sudo");
        // `origins` and `loaded` run in parallel, one element per configured origin under the same
        // index. Both are filled before `config` is moved from, since its origin list is read
        // here.
        client->origins.resize(config.origins.size());
        for (size_t i = 0; i < config.origins.size(); ++i)
            client->origins[i].origin = config.origins[i];
        client->loaded.assign(config.origins.size(), false);
        client->fetcher.settings.limits = config.limits;
        client->config = std::move(config);
        client->allow_untrusted = flags & ZV_REPO_ALLOW_UNTRUSTED;
        client->opened = true;
        return ZV_REPO_OK;
    });
}

const char *zv_repo_error(const zv_repo_client *client)
{
    // The text belongs to the client and changes with the next failure. Successful calls here
    // don't clear it, so the return code tells whether a call failed, not this text.
    return client ? client->error.c_str() : nullptr;
}

void zv_repo_close(zv_repo_client *client)
{
    // The cache goes with the client, and its destructor removes the downloads that no commit
    // entered. A null client is allowed, as delete ignores it.
    delete client;
}

const char *zv_repo_config_dir(const zv_repo_client *client)
{
    return client && client->opened ? client->config.dir.c_str() : nullptr;
}

const char *zv_repo_cache_dir(const zv_repo_client *client)
{
    return client && client->opened ? client->config.cache_dir.c_str() : nullptr;
}

size_t zv_repo_origin_count(const zv_repo_client *client)
{
    return client ? client->origins.size() : 0;
}

bool zv_repo_origin_at(const zv_repo_client *client, size_t i, zv_repo_origin *origin)
{
    if (!client || !origin || i >= client->origins.size())
        return false;
    // The origin's text is lent from the client, not copied. The loaded flag tells an index with
    // no entries from one that was not loaded.
    const zvrepo::OriginIndex &o = client->origins[i];
    *origin = zv_repo_origin{o.origin.c_str(), client->loaded[i], o.index.entries.size(),
                             o.index.serial};
    return true;
}

int zv_repo_open_cache(zv_repo_client *client, unsigned flags)
{
    if (!client)
        return ZV_REPO_MISUSE;
    return guarded(&client->error, [&]() -> int {
        if (!client->opened || client->cache_open || (flags & ~ZV_REPO_CACHE_READ))
            return client->fail(ZV_REPO_MISUSE,
                                "zv_repo_open_cache: the client is not open, the cache is open "
                                "already, or the flags are unknown");
        const std::string &dir = client->config.cache_dir;
        std::string error;
        bool writable = zvrepo::Cache::writable(dir);
        // ZV_REPO_CACHE_READ only permits the fallback: a cache this user may write is opened for
        // writing even with the flag.
        if (!writable && !(flags & ZV_REPO_CACHE_READ))
            return client->fail(ZV_REPO_CACHE_NOT_WRITABLE,
                                "this user may not write the cache " + dir);
        bool ok = writable ? client->cache.open(dir, error) : client->cache.open_read_only(dir, error);
        // The state directory is opened in the same mode as the cache. `cache_open` is set only
        // once both succeeded.
        if (!ok || !client->seen.open(client->config.state_dir, writable, error))
            return client->fail(ZV_REPO_CACHE, error);
        client->cache_open = true;
        client->cache_read_only = !writable;
        return ZV_REPO_OK;
    });
}

int zv_repo_clean_cache(zv_repo_client *client)
{
    if (!client)
        return ZV_REPO_MISUSE;
    return guarded(&client->error, [&]() -> int {
        if (!client->cache_open || client->cache_read_only)
            return client->fail(ZV_REPO_MISUSE,
                                "zv_repo_clean_cache: no cache is open for writing");
        std::string error;
        if (!client->cache.clean(error))
            return client->fail(ZV_REPO_CACHE, error);
        return ZV_REPO_OK;
    });
}

int zv_repo_load_index(zv_repo_client *client, size_t i, unsigned flags)
{
    if (!client)
        return ZV_REPO_MISUSE;
    return guarded(&client->error, [&]() -> int {
        constexpr unsigned kKnown = ZV_REPO_REFRESH | ZV_REPO_CHECK | ZV_REPO_OFFLINE;
        // For example, refresh with check passes, while offline with either of them is refused.
        if (!client->cache_open || i >= client->origins.size() || (flags & ~kKnown) ||
            ((flags & ZV_REPO_OFFLINE) && (flags & (ZV_REPO_REFRESH | ZV_REPO_CHECK))))
            return client->fail(ZV_REPO_MISUSE,
                                "zv_repo_load_index: no cache is open, no such origin, or the "
                                "flags are unknown or exclude each other");
        zvrepo::IndexPolicy policy;
        policy.refresh = flags & ZV_REPO_REFRESH;
        policy.check = flags & ZV_REPO_CHECK;
        policy.offline = flags & ZV_REPO_OFFLINE;
        policy.allow_untrusted = client->allow_untrusted;
        policy.now = std::time(nullptr);
        zvrepo::OriginIndex &origin = client->origins[i];
        std::string warning, error;
        if (!zvrepo::load_origin_index(client->config, origin.origin, client->cache, client->seen,
                                       policy, client->fetcher, origin, warning, error))
            return client->fail(ZV_REPO_INDEX,
                                "cannot use the repository " + origin.origin + ": " + error);
        // A warning doesn't fail the load. It is told before the origin is marked, so a sink that
        // asks for the origin during a first load still sees it as not loaded.
        if (!warning.empty())
            client->tell(ZV_REPO_EVENT_WARNING, warning, 0, 0);
        client->loaded[i] = true;
        return ZV_REPO_OK;
    });
}

int zv_repo_commit_cache(zv_repo_client *client)
{
    if (!client)
        return ZV_REPO_MISUSE;
    return guarded(&client->error, [&]() -> int {
        // Unlike the emptying above, a read-only cache is accepted here: its commit drops what was
        // kept and succeeds.
        if (!client->cache_open)
            return client->fail(ZV_REPO_MISUSE, "zv_repo_commit_cache: no cache is open");
        std::string error;
        // After a failure the kept entries stay listed, so a later commit tries them again; a
        // package already entered is then found in place and verified.
        if (!client->cache.commit(error))
            return client->fail(ZV_REPO_CACHE, error);
        return ZV_REPO_OK;
    });
}
