// The download cache of zvget: verified indexes per origin and package
// files by their SHA-256. The lock of the cache is held only for moments:
// shared to read an index, exclusive to enter what a client fetched and
// verified (at commit) and to empty it; never while a client waits on the
// network, so that one slow server holds up no other client. Downloads go
// to private partial files first, and a client that fails leaves the
// cache as it was.
//
//   CACHE/.lock
//   CACHE/origins/<hash of the URL>/zvrepo.index, zvrepo.index.minisig,
//                                    zvrepo.index.validator
//   CACHE/packages/<sha256>
//   CACHE/packages/.owner-TOKEN      a client's mark, locked while it lives
//   CACHE/packages/.part-TOKEN-N     its downloads until commit
//
// A partial file belongs to the client whose mark bears its token. The
// mark is locked (flock) from before the client's first download until
// it is closed, and the kernel drops that lock when the process dies
// however it dies; so a partial file whose mark is gone or not locked is
// a leftover of a killed client, and the commit of a later client (and an
// emptying) removes it. Neither age nor process ids are trusted: a live
// download may be slow, and a process id may be reused.
#pragma once

#include <string>
#include <vector>

#include "fetch.h"
#include "index_format.h"
#include "base/unique_fd.h"

namespace zvrepo {

class Cache {
public:
    // Creates the cache directory (mode 0755) if needed and opens it.
    bool open(const std::string &dir, std::string &error);

    // Whether this process may write the cache `dir` (or create it).
    static bool writable(const std::string &dir);

    // Opens the cache for reading only, for a run that may not write it
    // (a user's search or dry run with the shared cache): nothing is
    // created, nothing is kept. A missing cache is an empty one.
    bool open_read_only(const std::string &dir, std::string &error);

    // The cached index and signature of `origin`, read together under the
    // shared lock; false when either is missing or unreadable.
    bool read_index(const std::string &origin, std::string &index, std::string &signature);

    // What the server said of the cached index of `origin` when it was
    // fetched; empty when it is not known.
    Validator read_validator(const std::string &origin);

    // Records an accepted index and what the server said of it, written
    // at commit.
    void keep_index(const std::string &origin, uint64_t serial, std::string index,
                    std::string signature, Validator validator = {});

    // A cached package file that still has the entry's size and SHA-256,
    // opened read-only; -1 when there is none.
    zv::UniqueFd cached_package(const IndexEntry &entry);

    // A new private partial file for a download, open for writing, at
    // `path`. Stays below the cache until commit or is removed with the
    // cache object.
    zv::UniqueFd new_download(std::string &path, std::string &error);
    // The download `fd` made at `path` opened again for reading only: the
    // same file (its device and inode are checked). -1 with `error` set.
    zv::UniqueFd reopen_for_reading(int fd, const std::string &path, std::string &error);

    const std::string &dir() const { return dir_; }
    // Keeps the verified download at `path` as the package with `sha256`
    // and `size` at commit.
    void keep_package(const std::string &path, const std::string &sha256, uint64_t size);

    // Under the exclusive lock: enters what was kept (an index only when
    // no newer one was entered meanwhile; a package only when no file that
    // verifies is in its place already) and removes the leftovers of
    // killed clients. Nothing for a read-only cache. False with `error`
    // set.
    bool commit(std::string &error);

    // Removes every cached index and package, and the leftovers of killed
    // clients; the partial files of live clients stay theirs.
    bool clean(std::string &error);

    ~Cache();

private:
    std::string origin_dir(const std::string &origin) const;
    bool ready_packages_dir();
    bool make_owner(std::string &error);
    void sweep_packages(bool everything);
    void sweep_index_temporaries();

    std::string dir_;
    zv::UniqueFd dir_fd_;
    zv::UniqueFd lock_fd_;
    bool read_only_ = false;
    struct PendingIndex {
        std::string origin, index, signature;
        Validator validator;
        uint64_t serial = 0;
    };
    std::vector<PendingIndex> indexes_;
    struct PendingPackage {
        std::string temp, sha256;
        uint64_t size = 0;
    };
    std::vector<PendingPackage> packages_;
    std::vector<std::string> downloads_;  // every partial file made and not entered
    // This client's mark, locked while it lives; made at the first download.
    std::string token_;
    zv::UniqueFd owner_fd_;
    unsigned next_download_ = 0;
};

} // namespace zvrepo
