// The highest serial seen of each origin's index, kept apart from the
// cache, so that emptying the cache keeps the protection against an old
// index being replayed.
//
//   STATE/serials   one line an origin: "SERIAL SHA256 URL", SHA256 that
//                   of the index seen under SERIAL
//   STATE/.lock     held while the record is judged and raised
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace zvrepo {

class SeenSerials {
public:
    struct Seen {
        uint64_t serial = 0;
        std::string sha256;
    };
    enum class Verdict { Newer, Same, Older, Differs };

    // Opens the record in `dir`, made (mode 0755) when `writable`; a
    // record opened otherwise is only read, and one this process cannot
    // read is empty. False with `error` set.
    bool open(const std::string &dir, bool writable, std::string &error);

    // What was seen of `origin`: nothing, or its serial and the SHA-256
    // of the index seen under it. False with `error` set when the record
    // cannot be read or is damaged.
    bool seen(const std::string &origin, std::optional<Seen> &out, std::string &error);

    // Judges an index of `origin` with `serial` and `sha256` against the
    // record and, when it is newer, records it (a record only read is
    // left as it is), under the record's lock, so that two clients judge
    // one after the other. `before` is what the record held. False with
    // `error` set when the record cannot be read, is damaged or cannot
    // be written.
    bool admit(const std::string &origin, uint64_t serial, const std::string &sha256,
               Verdict &verdict, std::optional<Seen> &before, std::string &error);

    struct Line {
        std::string origin;
        Seen seen;
    };

private:
    // Every line of the record; the caller holds its lock.
    bool read(std::vector<Line> &lines, std::string &error);

    std::string dir_;
    zv::UniqueFd dir_fd_;
    zv::UniqueFd lock_fd_;
    bool writable_ = false;
};

} // namespace zvrepo
