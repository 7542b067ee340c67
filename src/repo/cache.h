// The download cache of zvget: verified indexes per origin and package
// files by their SHA-256. Everything is written under a temporary name
// and renamed into place while the cache lock is held, and a run that
// fails leaves the cache as it was: downloads stay pending until commit.
//
//   CACHE/.lock
//   CACHE/origins/<hash of the URL>/zvrepo.index, zvrepo.index.minisig,
//                                    zvrepo.index.validator
//   CACHE/packages/<sha256>
#pragma once

#include <string>
#include <vector>

#include "fetch.h"
#include "index_format.h"
#include "base/unique_fd.h"

namespace zvrepo {

class Cache {
public:
    // Creates the cache directory (mode 0755) if needed and takes its
    // lock; waits while another run holds it.
    bool open(const std::string &dir, std::string &error);

    // Whether this process may write the cache `dir` (or create it).
    static bool writable(const std::string &dir);

    // Opens the cache for reading only, for a run that may not write it
    // (a user's search or dry run with the shared cache): nothing is
    // created, nothing is kept, and the lock is taken shared when it
    // exists (a writer renames complete files into place, so a reader
    // never sees half of one without it either). A missing cache is an
    // empty one.
    bool open_read_only(const std::string &dir, std::string &error);

    // The cached index and signature of `origin`; false when either is
    // missing or unreadable.
    bool read_index(const std::string &origin, std::string &index, std::string &signature);

    // What the server said of the cached index of `origin` when it was
    // fetched; empty when it is not known.
    Validator read_validator(const std::string &origin);

    // Records an accepted index and what the server said of it, written
    // at commit.
    void keep_index(const std::string &origin, std::string index, std::string signature,
                    Validator validator = {});

    // A cached package file that still has the entry's size and SHA-256,
    // opened read-only; -1 when there is none.
    zv::UniqueFd cached_package(const IndexEntry &entry);

    // A new private file for a download, open for writing, at `path`.
    // Stays below the cache until commit or is removed with the cache
    // object.
    zv::UniqueFd new_download(std::string &path, std::string &error);
    // The download `fd` made at `path` opened again for reading only: the
    // same file (its device and inode are checked). -1 with `error` set.
    zv::UniqueFd reopen_for_reading(int fd, const std::string &path, std::string &error);

    const std::string &dir() const { return dir_; }
    // Keeps the download at `path` as the package with `sha256` at commit.
    void keep_package(const std::string &path, const std::string &sha256);

    // Renames what was kept into place (nothing for a read-only cache).
    // False with `error` set.
    bool commit(std::string &error);

    // Removes every cached index and package.
    bool clean(std::string &error);

    ~Cache();

private:
    std::string origin_dir(const std::string &origin) const;

    std::string dir_;
    zv::UniqueFd dir_fd_;
    zv::UniqueFd lock_fd_;
    bool read_only_ = false;
    struct PendingIndex {
        std::string origin, index, signature;
        Validator validator;
    };
    std::vector<PendingIndex> indexes_;
    std::vector<std::pair<std::string, std::string>> packages_;  // temp path, sha256
    std::vector<std::string> downloads_;                         // every temp path made
};

} // namespace zvrepo
