// Fetching the package of a plan's step, verified against its index
// entry, into a descriptor open for reading only.
#include <cstring>
#include <unistd.h>

#include "api_support.h"
#include "client.h"
#include "package_entry.h"

using zvrepo::guarded;

namespace {

// The loaded index entry that `step` names, and its origin's URL.
const zvrepo::IndexEntry *entry_of(const zv_repo_client &client, const zv_repo_step &step,
                                   const std::string *&origin)
{
    // The comparisons below build on C strings, which must not be null, so a step lacking one of
    // these texts matches nothing.
    if (!step.repo || !step.name || !step.version || !step.origin)
        return nullptr;
    // The URL must match exactly, since the same package and version may be listed by several
    // origins with different files. The returned entry and URL point into `client.origins` and
    // hold only while that list is unchanged.
    for (const zvrepo::OriginIndex &o : client.origins) {
        if (o.origin != step.origin)
            continue;
        for (const zvrepo::IndexEntry &e : o.index.entries)
            if (e.repo == step.repo && e.name == step.name && e.version.text() == step.version) {
                origin = &o.origin;
                return &e;
            }
    }
    return nullptr;
}

} // namespace

int zv_repo_fetch(zv_repo_client *client, const zv_repo_step *step, int *fd, char **path)
{
    // Both outputs are reset before the first check, so a caller that gets an error finds -1 and
    // null rather than old values.
    if (fd)
        *fd = -1;
    if (path)
        *path = nullptr;
    if (!client)
        return ZV_REPO_MISUSE;
    return guarded(&client->error, [&]() -> int {
        const std::string *origin_url = nullptr;
        // The lookup runs only with an open cache, a step and a place for the descriptor; without
        // one of them `found` stays null and the call ends as misuse.
        const zvrepo::IndexEntry *found =
            client->cache_open && step && fd ? entry_of(*client, *step, origin_url) : nullptr;
        if (!found)
            return client->fail(ZV_REPO_MISUSE,
                                "zv_repo_fetch: no cache is open, or the step names no package "
                                "of the loaded indexes");
        const zvrepo::IndexEntry &e = *found;
        const std::string &origin = *origin_url;
        zvrepo::Cache &cache = client->cache;
        std::string label = e.repo + "/" + e.name + " " + e.version.text();
        std::string kept_path;
        zv::UniqueFd reading;
        // A package the cache already holds skips the download and the manifest comparison below.
        if ((reading = cache.cached_package(e))) {
            client->tell(ZV_REPO_EVENT_INFO, "Using the cached " + label);
            kept_path = cache.dir() + "/packages/" + e.sha256;
        } else {
            std::string error;
            zv::UniqueFd written = cache.new_download(kept_path, error);
            if (!written)
                return client->fail(ZV_REPO_CACHE, "cannot fetch " + label + ": " + error);
            client->tell(ZV_REPO_EVENT_INFO, "Fetching " + label + " from " + origin);
            std::string sha;
            uint64_t size = 0;
            if (!client->fetcher.to_fd(zvrepo::file_url(origin, e.file), written.get(), e.size,
                                       sha, size, error))
                return client->fail(ZV_REPO_FETCH, "cannot fetch " + label + " from " + origin +
                                                       ": " + error);
            // Both values must match the index entry. With 1000 bytes listed and 990 received, the
            // message says "size 990 instead of 1000"; with 1000 received and another hash, it
            // says "SHA-256 differs".
            if (size != e.size || sha != e.sha256)
                return client->fail(
                    ZV_REPO_DAMAGED,
                    "the download of " + label + " from " + origin +
                        " does not match its index entry (" +
                        (size != e.size ? "size " + std::to_string(size) + " instead of " +
                                              std::to_string(e.size)
                                        : std::string("SHA-256 differs")) +
                        "); it was damaged or tampered with");
            // From here on the read-only descriptor is used: the manifest is checked through the
            // same one the caller receives.
            reading = cache.reopen_for_reading(written.get(), kept_path, error);
            if (!reading)
                return client->fail(ZV_REPO_CACHE, "cannot fetch " + label + ": " + error);
            zvrepo::IndexEntry facts;
            if (!zvrepo::read_package_facts_fd(reading.get(), facts, error))
                return client->fail(ZV_REPO_DAMAGED,
                                    "cannot use the download of " + label + ": " + error);
            // A matching hash only proves that these are the bytes the index lists. The manifest
            // must also name the same repository, package and version, or the step would deliver a
            // different package under this label.
            if (facts.repo != e.repo || facts.name != e.name ||
                facts.version.text() != e.version.text())
                return client->fail(ZV_REPO_DAMAGED, "the package file of " + label + " holds " +
                                                         facts.repo + "/" + facts.name + " " +
                                                         facts.version.text() + " instead");
            // Reading the manifest moved the file offset; the caller must get the descriptor at
            // the start of the archive.
            if (::lseek(reading.get(), 0, SEEK_SET) != 0)
                return client->fail(ZV_REPO_CACHE, "cannot fetch " + label + ": " +
                                                       std::strerror(errno));
            // Reached only after size, hash and manifest have passed, so a rejected download is
            // not entered as a cached package.
            cache.keep_package(kept_path, e.sha256, e.size);
        }
        // The path is copied while `reading` still owns the descriptor: if the copy throws, the
        // descriptor is closed and `*fd` stays -1.
        if (path)
            *path = zvrepo::copy_text(kept_path);
        *fd = reading.release();
        return ZV_REPO_OK;
    });
}
