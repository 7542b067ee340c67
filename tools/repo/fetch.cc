/*
 * Downloads one URL through libcurl into a descriptor or a string. Both public fetches fill a Sink
 * and hand it to fetch(), which sets up the shared handle, runs the transfer and repeats it after
 * failures that may pass. libcurl passes each block to write_cb, which enforces the cap, hashes
 * and stores, and leaves its reason for stopping in the Sink for fetch() to turn into a message.
 * The shared handle allows one transfer at a time.
 */
#include "fetch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <unistd.h>

#include "base/write_all.h"
#include "base/sha256.h"
#include "client_config.h"
#include "progress_line.h"

namespace zvrepo {
namespace {

struct CurlFree {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// The destination and state of one download: `text` wins when set, else the bytes go to `fd`.
struct Sink {
    int fd = -1;
    zv::Sha256 *sha = nullptr;  // of what is written to fd, as it arrives
    std::string *text = nullptr;
    uint64_t cap = 0;
    // Counts the current attempt only; fetch_to_fd returns it as the size.
    uint64_t received = 0;
    bool too_large = false;
    bool write_failed = false;
    zvtools::ProgressLine *progress = nullptr;
};

// Returning anything but the block's size makes libcurl abort the transfer, so each refusal first
// sets the flag that tells fetch() why.
size_t write_cb(char *data, size_t size, size_t count, void *user)
{
    Sink &sink = *static_cast<Sink *>(user);
    size_t n = size * count;
    // Checked before storing, so a block that crosses the cap is dropped whole: with a cap of 100
    // and 90 received, a block of 20 gives 110 and is refused.
    if (sink.received + n > sink.cap) {
        sink.too_large = true;
        return 0;
    }
    sink.received += n;
    if (sink.text) {
        sink.text->append(data, n);
        return n;
    }
    if (sink.sha && !sink.sha->update(data, n)) {
        sink.write_failed = true;
        return 0;
    }
    if (!zv::write_all(sink.fd, data, n)) {
        sink.write_failed = true;
        return 0;
    }
    return n;
}

int progress_cb(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    Sink &sink = *static_cast<Sink *>(user);
    // libcurl also calls this before data arrives, and gives a total of 0 while the length is
    // unknown.
    if (sink.progress && now > 0)
        sink.progress->update(static_cast<uint64_t>(now), 0,
                              total > 0 ? static_cast<uint64_t>(total) : 0);
    return 0;
}

// Failures worth another attempt: the server or the network may recover.
bool transient(CURLcode code, long status)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return true;
    case CURLE_HTTP_RETURNED_ERROR:
        // A 503 is tried again; a 404 would only be repeated, so it ends the download.
        return status >= 500;
    default:
        return false;
    }
}

// One handle for the whole run, reset before each transfer: libcurl keeps
// its connections in the handle, so the packages of a plan come over one
// connection per server instead of a new one each.
CURL *process_handle()
{
    static std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    // The reset drops all options, among them pointers to an earlier call's locals, so fetch()
    // must set every option again for each attempt.
    if (handle)
        curl_easy_reset(handle.get());
    return handle.get();
}

bool fetch(const std::string &url, Sink &sink, const FetchSettings &settings, std::string &error)
{
    std::string scheme = url_scheme(url);
    if (scheme.empty()) {
        error = "not an https://, http:// or file:// URL";
        return false;
    }
    const char *base = std::strrchr(url.c_str(), '/');
    zvtools::ProgressLine line(std::string("Fetching ") + (base ? base + 1 : url.c_str()),
                               settings.progress);
    sink.progress = &line;
    for (int attempt = 1;; ++attempt) {
        CURL *c = process_handle();
        if (!c) {
            error = "cannot start libcurl";
            return false;
        }
        // Each attempt starts from nothing: count, hash, flags and destination are all reset, or
        // the bytes of a broken attempt would be counted and hashed with the new ones.
        sink.received = 0;
        if (sink.sha && !sink.sha->begin()) {
            error = "cannot compute SHA-256";
            return false;
        }
        sink.too_large = sink.write_failed = false;
        // ftruncate leaves the file offset where it was, so without the lseek a second attempt
        // would write behind a gap of zeros.
        if (sink.text)
            sink.text->clear();
        else if (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0) {
            error = std::string("cannot write the download: ") + std::strerror(errno);
            return false;
        }
        char message[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Only the URL's own scheme, also after a redirect: an https
        // origin never lands on http or file.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        // Turns a status of 400 or more into an error, so that an error page is not stored as the
        // file.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout);
        // Less than one byte a second for `stall_timeout` seconds ends the transfer as a timeout,
        // which is retried. No limit is set on the whole time, so a slow but moving download can
        // finish.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stall_timeout);
        // Refuses at once when the server announces a larger size; write_cb still counts, since a
        // length may not be announced.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "zvget/" ZV_TOOLS_VERSION);
        if (settings.progress) {
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
        }
        CURLcode code = curl_easy_perform(c);
        line.clear();
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK)
            return true;
        // The flags come before the code: a stop by write_cb reaches us only as libcurl's general
        // write error.
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            error = "it is larger than " + std::to_string(sink.cap) + " bytes";
            return false;
        }
        if (sink.write_failed) {
            error = std::string("cannot write the download: ") + std::strerror(errno);
            return false;
        }
        if (code == CURLE_HTTP_RETURNED_ERROR)
            error = "the server answered HTTP " + std::to_string(status);
        else if (code == CURLE_UNSUPPORTED_PROTOCOL)
            error = "a redirect leads away from " + scheme + "://";
        else
            error = message[0] ? message : curl_easy_strerror(code);
        // The wait grows by a second each time: with 3 attempts it sleeps 1 and then 2 seconds,
        // and the third failure returns with the last error.
        if (attempt >= settings.attempts || !transient(code, status))
            return false;
        ::sleep(static_cast<unsigned>(attempt));
    }
}

} // namespace

std::string file_url(const std::string &origin, const std::string &name)
{
    char *escaped = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
    std::string url = origin + "/" + (escaped ? escaped : "");
    curl_free(escaped);
    return url;
}

// The first call's result is kept, a failure included; later calls do not try again.
bool fetch_ready()
{
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool fetch_to_fd(const std::string &url, int fd, uint64_t cap, const FetchSettings &settings,
                 std::string &sha256, uint64_t &size, std::string &error)
{
    zv::Sha256 sha;
    Sink sink;
    sink.fd = fd;
    sink.cap = cap;
    sink.sha = &sha;
    // After a failure `fd` may hold part of a download, and `sha256` and `size` are not set from
    // it.
    if (!fetch(url, sink, settings, error))
        return false;
    if (!sha.finish(sha256)) {
        error = "cannot compute SHA-256";
        return false;
    }
    size = sink.received;
    return true;
}

// On failure `text` may hold part of the answer, so use it only after true.
bool fetch_to_string(const std::string &url, std::string &text, uint64_t cap,
                     const FetchSettings &settings, std::string &error)
{
    Sink sink;
    sink.text = &text;
    sink.cap = cap;
    return fetch(url, sink, settings, error);
}

} // namespace zvrepo
