/*
 * Downloads a URL to a descriptor or a string through libcurl, within a size cap and a deadline,
 * and tries again after failures that may pass. The to_* methods each fill a Sink and hand it to
 * Fetcher::fetch, which sets up the transfer, runs it and turns the outcome into an error text.
 * The callbacks get the Sink from libcurl as a bare pointer, store data in it and leave flags
 * there that tell fetch why they stopped a transfer. The curl handle is shared by successive
 * fetches so that connections can be reused, which means one Fetcher runs one transfer at a time.
 */
#include "fetch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <new>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "base/write_all.h"
#include "base/sha256.h"
#include "client_config.h"

namespace zvrepo {

// curl_easy_init may give null; fetch checks for that before each attempt, and curl_easy_cleanup
// accepts it.
struct Fetcher::Handle {
    CURL *curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
};

// The destination and state of one fetch. With `text` set the data goes to memory, otherwise to
// `fd`. libcurl reports a stopped callback only as a general write or abort error, so the flags
// keep the actual reason. The default cap of 0 admits no data: each user must set it.
struct Fetcher::Sink {
    int fd = -1;
    zv::Sha256 *sha = nullptr;  // of what is written to fd, as it arrives
    std::string *text = nullptr;
    uint64_t cap = 0;
    uint64_t received = 0;
    bool too_large = false;
    bool write_failed = false;
    bool no_memory = false;
    const FetchSettings *settings = nullptr;
    // The transfer began at `start`, its attempts together, and ends by
    // the deadline of `cap`; an attempt that began at `attempt_start`
    // ends by that of the size the server announces, when it is less.
    // The progress callback ends them (`deadline_passed`).
    std::chrono::steady_clock::time_point start, attempt_start;
    uint64_t deadline = 0;  // seconds, the one that ended it
    bool deadline_passed = false;
    std::string label;
    const Validator *since = nullptr;  // a conditional request
    Validator *got = nullptr;          // what the server said of the file
    bool unchanged = false;
};

namespace {

// libcurl calls these from C: nothing may be thrown through it.
size_t write_cb(char *data, size_t size, size_t count, void *user)
{
    Fetcher::Sink &sink = *static_cast<Fetcher::Sink *>(user);
    size_t n = size * count;
    // Needed besides CURLOPT_MAXFILESIZE_LARGE, since a server need not announce a size. Exactly
    // `cap` bytes still pass; returning less than `n` makes libcurl end the transfer.
    if (sink.received + n > sink.cap) {
        sink.too_large = true;
        return 0;
    }
    sink.received += n;
    if (sink.text) {
        try {
            sink.text->append(data, n);
        } catch (...) {
            sink.no_memory = true;
            return 0;
        }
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

// The ETag of the answer, for a conditional request later.
size_t header_cb(char *data, size_t size, size_t count, void *user)
{
    Fetcher::Sink &sink = *static_cast<Fetcher::Sink *>(user);
    size_t n = size * count;
    constexpr std::string_view kEtag = "etag:";
    std::string_view line(data, n);
    // libcurl hands over one header line a call, not null-terminated, hence the length check
    // before strncasecmp.
    if (line.starts_with("HTTP/"))  // a new answer (after a redirect): its own headers
        sink.got->etag.clear();
    else if (line.size() > kEtag.size() && strncasecmp(line.data(), kEtag.data(), kEtag.size()) == 0) {
        line.remove_prefix(kEtag.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
            line.remove_suffix(1);
        try {
            sink.got->etag.assign(line);
        } catch (...) {
            sink.no_memory = true;
            return 0;
        }
    }
    return n;
}

// libcurl does not copy a header list, so its owner must outlive curl_easy_perform.
struct SlistFree {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// The steady clock keeps deadlines right when the system time is set.
int64_t millis_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

std::string seconds_text(uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

// libcurl calls it at least once a second, also while nothing arrives.
int progress_cb(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    Fetcher::Sink &sink = *static_cast<Fetcher::Sink *>(user);
    const uint64_t announced = total > 0 ? static_cast<uint64_t>(total) : 0;
    // A smaller announced size gives a shorter deadline, counted from this attempt. With 30
    // seconds of timeouts, a rate of 1000 and a cap of 1000000, an announced 4000 bytes get 34
    // seconds from attempt_start; without an announcement it is 1030 seconds from `start`. The
    // longer one still binds the former case through CURLOPT_TIMEOUT_MS.
    const bool smaller = announced > 0 && announced < sink.cap;
    const uint64_t deadline = sink.settings->limits.deadline(smaller ? announced : sink.cap);
    const auto since = smaller ? sink.attempt_start : sink.start;
    if (millis_since(since) >= static_cast<int64_t>(deadline) * 1000) {
        sink.deadline = deadline;
        sink.deadline_passed = true;
        return 1;
    }
    if (now > 0 && sink.settings->progress)
        sink.settings->progress(sink.settings->progress_user, sink.label,
                                static_cast<uint64_t>(now), announced, false);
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
        // A 4xx answer would most likely come again, so it is final.
        return status >= 500;
    default:
        return false;
    }
}

} // namespace

uint64_t TransferLimits::deadline(uint64_t bound) const
{
    // Past a century the bound is not a size any server will send; the
    // cut keeps the milliseconds libcurl is given within range.
    constexpr uint64_t kLongest = uint64_t{1} << 32;
    const uint64_t rate = static_cast<uint64_t>(deadline_rate);
    // Rounds up: with connect_timeout 10, stall_timeout 20 and a rate of 1000, 2500 bytes take 3
    // seconds and the deadline is 33. The rate must not be zero.
    const uint64_t seconds = bound / rate + (bound % rate != 0);
    const uint64_t fixed = static_cast<uint64_t>(connect_timeout + stall_timeout);
    // `seconds` is cut before the addition, which could otherwise wrap round for a huge bound, and
    // the sum is cut again after it.
    return std::min(kLongest, fixed + std::min(seconds, kLongest));
}

Fetcher::Fetcher() : handle_(std::make_unique<Handle>()) {}

// Defined here because destroying handle_ needs the complete Handle.
Fetcher::~Fetcher() = default;

// Runs attempts until one succeeds, fails for good or has no time left. Each attempt starts from
// an empty destination, so a success never holds bytes of an earlier one. Returns false with
// `error` set, but throws std::bad_alloc when memory runs out.
bool Fetcher::fetch(const std::string &url, Sink &sink, std::string &error)
{
    std::string scheme = url_scheme(url);
    if (scheme.empty()) {
        error = "not an https://, http:// or file:// URL";
        return false;
    }
    const char *base = std::strrchr(url.c_str(), '/');
    sink.label = std::string("Fetching ") + (base ? base + 1 : url.c_str());
    sink.settings = &settings;
    sink.start = std::chrono::steady_clock::now();
    sink.deadline_passed = false;
    const TransferLimits &limits = settings.limits;
    const uint64_t longest = limits.deadline(sink.cap);
    const int64_t longest_ms = static_cast<int64_t>(longest) * 1000;
    for (int attempt = 1;; ++attempt) {
        CURL *c = handle_->curl;
        if (!c) {
            error = "cannot start libcurl";
            return false;
        }
        // Reset before each transfer; the connections stay.
        curl_easy_reset(c);
        sink.attempt_start = std::chrono::steady_clock::now();
        sink.received = 0;
        // The hash restarts with the destination; otherwise it would also cover the bytes of a
        // failed attempt.
        if (sink.sha && !sink.sha->begin()) {
            error = "cannot compute SHA-256";
            return false;
        }
        sink.too_large = sink.write_failed = sink.no_memory = false;
        // A descriptor must be seekable and is emptied from its beginning, so whatever it held
        // before is lost.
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
        // Turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR, so that an error page is
        // not stored as the file.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.min_rate);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_timeout);
        // The progress callback ends the transfer at its deadline; this is
        // the same deadline a second later, should the callback not come
        // in time, so that the two never race.
        const int64_t left_ms = longest_ms + 1000 - millis_since(sink.start);
        // At least 1, since libcurl takes 0 as no timeout at all.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left_ms, 1)));
        // Refuses an announced size above the cap before the body arrives.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "zvget/" ZV_VERSION_STRING);
        std::unique_ptr<curl_slist, SlistFree> headers;
        // `got` is cleared for each attempt before `since` is read, so the two must be different
        // objects.
        if (sink.got) {
            *sink.got = Validator{};
            sink.unchanged = false;
            curl_easy_setopt(c, CURLOPT_FILETIME, 1L);
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
            // The ETag goes first, and the modification time serves only when there is none; a
            // negative time means unknown. With neither, the request is unconditional.
            if (sink.since && !sink.since->etag.empty()) {
                std::string line = "If-None-Match: " + sink.since->etag;
                headers.reset(curl_slist_append(nullptr, line.c_str()));
                if (!headers)
                    throw std::bad_alloc();
                curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            } else if (sink.since && sink.since->modified >= 0) {
                curl_easy_setopt(c, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
                curl_easy_setopt(c, CURLOPT_TIMEVALUE_LARGE,
                                 static_cast<curl_off_t>(sink.since->modified));
            }
        }
        // Without this libcurl does not call the progress callback, and the deadline of an
        // announced size would not be kept.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
        CURLcode code = curl_easy_perform(c);
        // Tells the display that this attempt is over, also when it failed.
        if (settings.progress)
            settings.progress(settings.progress_user, sink.label, sink.received, 0, true);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK) {
            if (sink.got) {
                long unmet = 0;
                curl_easy_getinfo(c, CURLINFO_CONDITION_UNMET, &unmet);
                sink.unchanged = status == 304 || unmet != 0;
                curl_off_t filetime = -1;
                if (curl_easy_getinfo(c, CURLINFO_FILETIME_T, &filetime) == CURLE_OK)
                    sink.got->modified = filetime;
                // The caller's copy is still current, so its validator is carried over whole: the
                // answer may have left out the ETag or the time.
                if (sink.unchanged) {
                    if (sink.text)
                        sink.text->clear();
                    *sink.got = *sink.since;
                }
            }
            return true;
        }
        // The causes recorded by the callbacks come before the libcurl code, which for them would
        // say only that writing failed or was aborted.
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            error = "it is larger than " + std::to_string(sink.cap) + " bytes";
            return false;
        }
        // Thrown here, once libcurl has returned, because the callbacks must not throw through C
        // code.
        if (sink.no_memory)
            throw std::bad_alloc();
        if (sink.write_failed) {
            error = std::string("cannot write the download: ") + std::strerror(errno);
            return false;
        }
        // Stays 0 when no connection was made, which tells a failure to connect from a server that
        // went slow.
        curl_off_t connected = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
        // The second test catches the timeout set as a fallback, which ends a transfer without
        // setting deadline_passed.
        if (sink.deadline_passed ||
            (code == CURLE_OPERATION_TIMEDOUT && millis_since(sink.start) >= longest_ms)) {
            error = "it did not come within its deadline of " +
                    seconds_text(sink.deadline_passed ? sink.deadline : longest) + " (" +
                    std::to_string(sink.received) + " bytes came)";
            return false;
        }
        if (code == CURLE_HTTP_RETURNED_ERROR)
            error = "the server answered HTTP " + std::to_string(status);
        else if (code == CURLE_OPERATION_TIMEDOUT && connected > 0)
            error = "the server sent less than " + std::to_string(limits.min_rate) +
                    " bytes a second for " +
                    seconds_text(static_cast<uint64_t>(limits.stall_timeout));
        else if (code == CURLE_UNSUPPORTED_PROTOCOL)
            error = "a redirect leads away from " + scheme + "://";
        else
            error = message[0] ? message : curl_easy_strerror(code);
        // The pause before the next attempt counts towards the deadline.
        const unsigned pause = static_cast<unsigned>(attempt);
        // Attempt 1 is followed by a pause of 1 second, attempt 2 by 2, and so on. When the pause
        // would reach the deadline, fetch gives up at once with the error just set.
        if (attempt >= settings.attempts || !transient(code, status) ||
            millis_since(sink.start) + pause * 1000 >= longest_ms)
            return false;
        ::sleep(pause);
    }
}

// Escaping covers '/' too, so `name` stays a single path segment: "a b/c" becomes "a%20b%2Fc". The
// origin is used as it is and should have no trailing slash.
std::string file_url(const std::string &origin, const std::string &name)
{
    char *escaped = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
    std::string url = origin + "/" + (escaped ? escaped : "");
    curl_free(escaped);
    return url;
}

bool fetch_ready()
{
    // A static local is initialised once, even with several threads calling; a failure is
    // remembered too and not tried again.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// `sha256` and `size` describe the successful attempt alone, and `size` is set only on success.
// After a failure `fd` may hold part of a file; it stays open either way.
bool Fetcher::to_fd(const std::string &url, int fd, uint64_t cap, std::string &sha256,
                    uint64_t &size, std::string &error)
{
    zv::Sha256 sha;
    Sink sink;
    sink.fd = fd;
    sink.cap = cap;
    sink.sha = &sha;
    if (!fetch(url, sink, error))
        return false;
    if (!sha.finish(sha256)) {
        error = "cannot compute SHA-256";
        return false;
    }
    size = sink.received;
    return true;
}

// Replaces the content of `text`; after a failure part of the download may be left in it.
bool Fetcher::to_string(const std::string &url, std::string &text, uint64_t cap,
                        std::string &error)
{
    Sink sink;
    sink.text = &text;
    sink.cap = cap;
    return fetch(url, sink, error);
}

// When unchanged, `text` comes back empty and `got` equals `since`, so the caller must keep its
// own copy of the content. `unchanged` is false after a failure, so check the result first.
bool Fetcher::to_string_if_changed(const std::string &url, const Validator &since,
                                   std::string &text, uint64_t cap, bool &unchanged,
                                   Validator &got, std::string &error)
{
    Sink sink;
    sink.text = &text;
    sink.cap = cap;
    sink.since = &since;
    sink.got = &got;
    bool ok = fetch(url, sink, error);
    unchanged = ok && sink.unchanged;
    return ok;
}

} // namespace zvrepo
