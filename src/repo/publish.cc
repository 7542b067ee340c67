// Writing a repository: package files copied in, the index rewritten with
// a higher serial and signed; and new key pairs.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api_support.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "file_text.h"
#include "index_format.h"
#include "package_entry.h"
#include "signature.h"

using namespace zvrepo;

namespace {

constexpr const char *kLockName = ".zvrepo.lock";

// A failure: its result and its message.
struct Failure {
    int code;
    std::string message;
};

// The publication's steps, each of which sets `failure` when it fails.
class Publisher {
public:
    Publisher(const char *repo_dir, zv_repo_sink_fn sink, void *user)
        : repo_dir_(repo_dir), sink_(sink), user_(user)
    {
    }

    std::optional<Failure> failure;

    bool read_secret_key(const char *path, SecretKey &key)
    {
        std::string text;
        ReadResult read = read_capped(AT_FDCWD, path, kMaxSecretKeyBytes, text);
        if (read != ReadResult::Ok)
            return fail(ZV_REPO_KEY, std::string("cannot read the secret key ") + path + ": " +
                                         (read == ReadResult::TooLarge ? "too large for a key"
                                                                       : std::strerror(errno)));
        std::string why;
        bool ok = parse_secret_key(text, key, why);
        std::fill(text.begin(), text.end(), '\0');
        if (!ok)
            return fail(ZV_REPO_KEY, std::string("cannot use the secret key ") + path + ": " + why);
        return true;
    }

    // Opens and locks the repository directory (made when missing) and
    // reads its index, if it has one.
    bool open(Index &index)
    {
        ::mkdir(repo_dir_.c_str(), 0755);
        repo_fd_ = zv::UniqueFd(::open(repo_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!repo_fd_)
            return fail(ZV_REPO_REPOSITORY,
                        "cannot open the repository " + repo_dir_ + ": " + std::strerror(errno));
        // Two publications at once would both take the same serial.
        lock_ = zv::UniqueFd(::openat(repo_fd_.get(), kLockName,
                                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0)
            return fail(ZV_REPO_REPOSITORY,
                        "cannot lock the repository " + repo_dir_ + ": " + std::strerror(errno));
        std::string text;
        ReadResult read = read_capped(repo_fd_.get(), kIndexName, kMaxIndexBytes, text);
        if (read == ReadResult::Ok) {
            std::string why;
            if (!parse_index(text, index, why))
                return fail(ZV_REPO_REPOSITORY,
                            "cannot update " + repo_dir_ + "/" + kIndexName + ": " + why);
        } else if (read != ReadResult::Missing) {
            return fail(ZV_REPO_REPOSITORY,
                        "cannot read " + repo_dir_ + "/" + kIndexName + ": " +
                            (read == ReadResult::TooLarge ? "too large" : std::strerror(errno)));
        }
        return true;
    }

    // One package file, checked against the index and the packages checked
    // before it in this publication: kept open in `checked` to be copied
    // later, the very bytes that were checked. A file already published
    // byte for byte is no change.
    bool check_package(const char *path, const Index &index)
    {
        Checked item;
        item.path = path;
        IndexEntry &entry = item.entry;
        std::string why;
        if (!read_published_package(path, entry, why))
            return fail(ZV_REPO_PACKAGE, std::string("cannot add ") + path + ": " + why);
        item.fd = zv::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!item.fd || !zv::Sha256().digest_fd(item.fd.get(), entry.sha256, &entry.size))
            return fail(ZV_REPO_PACKAGE,
                        std::string("cannot read ") + path + ": " + std::strerror(errno));
        entry.file = file_name_for(entry);
        std::string problem = entry_problem(entry);
        if (!problem.empty())
            return fail(ZV_REPO_PACKAGE, std::string("cannot add ") + path + ": " + problem);
        std::string label = entry.repo + "/" + entry.name + " " + entry.version.text();
        // Another entry of the same package and version, or of the same
        // file name, refuses this one; the same bytes again are no change.
        enum class Meets { Nothing, Same, Refused };
        auto meet = [&](const IndexEntry &e, const char *where) {
            if (e.repo == entry.repo && e.name == entry.name &&
                zv::compare_versions(e.version, entry.version) == 0) {
                if (e.sha256 == entry.sha256)
                    return Meets::Same;
                fail(ZV_REPO_PACKAGE, std::string("cannot add ") + path + ": " + label + " is " +
                                          where + " with other contents; publish a new version "
                                                  "instead");
                return Meets::Refused;
            }
            if (e.file == entry.file) {
                fail(ZV_REPO_PACKAGE, std::string("cannot add ") + path + ": the file name " +
                                          entry.file + " is taken by " + e.repo + "/" + e.name +
                                          " " + e.version.text());
                return Meets::Refused;
            }
            return Meets::Nothing;
        };
        for (const IndexEntry &e : index.entries)
            if (Meets m = meet(e, "already in the repository"); m != Meets::Nothing)
                return m == Meets::Same;
        for (const Checked &c : checked)
            if (Meets m = meet(c.entry, "given twice"); m != Meets::Nothing)
                return m == Meets::Same;
        checked.push_back(std::move(item));
        return true;
    }

    // Copies every checked package into the repository and lists it; on a
    // failure the copies made so far are removed again.
    bool copy_packages(Index &index)
    {
        for (size_t i = 0; i < checked.size(); ++i) {
            const Checked &c = checked[i];
            if (!replace_file_from_fd(repo_fd_.get(), c.entry.file, c.fd.get(), 0644)) {
                int saved = errno;
                remove_copies(i);
                return fail(ZV_REPO_REPOSITORY, "cannot copy " + c.path +
                                                    " into the repository: " + std::strerror(saved));
            }
        }
        for (Checked &c : checked)
            index.entries.push_back(c.entry);
        return true;
    }

    // Removes the first `count` copies (all of them by default): what a
    // publication that failed leaves behind.
    void remove_copies(size_t count = SIZE_MAX)
    {
        for (size_t i = 0; i < checked.size() && i < count; ++i)
            ::unlinkat(repo_fd_.get(), checked[i].entry.file.c_str(), 0);
    }

    // Says what the publication added, once it is published.
    void tell_added() const
    {
        for (const Checked &c : checked)
            tell(ZV_REPO_EVENT_INFO, "Added " + c.entry.repo + "/" + c.entry.name + " " +
                                         c.entry.version.text() + " as " + c.entry.file);
    }

    // Writes the index with the next serial, and its signature with `key`
    // (none when it is null: an old one would not match).
    bool write(Index &index, uint32_t valid_days, const SecretKey *key)
    {
        index.serial += 1;
        index.valid_until = static_cast<int64_t>(std::time(nullptr)) + int64_t{valid_days} * 86400;
        std::sort(index.entries.begin(), index.entries.end(),
                  [](const IndexEntry &a, const IndexEntry &b) {
                      if (a.name != b.name)
                          return a.name < b.name;
                      if (a.repo != b.repo)
                          return a.repo < b.repo;
                      return zv::compare_versions(a.version, b.version) < 0;
                  });
        std::string out = format_index(index);
        if (!replace_file(repo_fd_.get(), kIndexName, out, 0644)) {
            int saved = errno;
            remove_copies();  // the old index lists none of them
            return fail(ZV_REPO_REPOSITORY, "cannot write " + repo_dir_ + "/" + kIndexName + ": " +
                                                std::strerror(saved));
        }
        if (key) {
            std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) +
                                  "\tfile:" + kIndexName +
                                  "\tserial:" + std::to_string(index.serial);
            if (!replace_file(repo_fd_.get(), kSignatureName, sign_message(*key, out, comment),
                              0644))
                return fail(ZV_REPO_REPOSITORY, "cannot write " + repo_dir_ + "/" +
                                                    kSignatureName + ": " + std::strerror(errno));
        } else if (::unlinkat(repo_fd_.get(), kSignatureName, 0) == 0 || errno == ENOENT) {
            tell(ZV_REPO_EVENT_WARNING,
                 "the index of " + repo_dir_ +
                     " is not signed (no -s); clients refuse it unless they are run with "
                     "--allow-untrusted");
        }
        return true;
    }

private:
    // The package file name in the repository: name, version and
    // repository, each of which is one path component already.
    static std::string file_name_for(const IndexEntry &e)
    {
        return e.name + "-" + e.version.text() + "." + e.repo + ".zvpkg";
    }

    bool fail(int code, std::string message)
    {
        failure = Failure{code, std::move(message)};
        return false;
    }

    void tell(zv_repo_event_kind kind, const std::string &text) const
    {
        if (!sink_)
            return;
        const std::string shown = zv::line_safe(text.c_str());
        zv_repo_event event{kind, shown.c_str(), 0, 0};
        sink_(&event, user_);
    }

    // A package file that passed the checks: its path, its entry and the
    // open file whose bytes were hashed.
    struct Checked {
        std::string path;
        IndexEntry entry;
        zv::UniqueFd fd;
    };
    std::vector<Checked> checked;

    std::string repo_dir_;
    zv_repo_sink_fn sink_;
    void *user_;
    zv::UniqueFd repo_fd_;
    zv::UniqueFd lock_;
};

} // namespace

int zv_repo_keygen(const char *base, char **message)
{
    hand_out(message, "");
    std::string error;
    int result = guarded(&error, [&]() -> int {
        if (!base || !*base) {
            error = "zv_repo_keygen: no base name";
            return ZV_REPO_MISUSE;
        }
        if (!crypto_ready()) {
            error = "cannot initialise libsodium";
            return ZV_REPO_INIT;
        }
        return generate_key_pair(base, error) ? ZV_REPO_OK : ZV_REPO_KEY;
    });
    if (result != ZV_REPO_OK)
        hand_out(message, error);
    return result;
}

int zv_repo_publish(const char *repo_dir, const char *const *packages, size_t count,
                    const char *secret_key, uint32_t valid_days, zv_repo_sink_fn sink,
                    void *user, zv_repo_publication *out, char **message)
{
    hand_out(message, "");
    std::string error;
    int result = guarded(&error, [&]() -> int {
        bool bad_packages = count > 0 && !packages;
        for (size_t i = 0; !bad_packages && i < count; ++i)
            bad_packages = !packages[i];
        if (!repo_dir || !*repo_dir || bad_packages || valid_days < 1 || valid_days > 3650) {
            error = "zv_repo_publish: no repository directory, a missing package or a validity "
                    "outside 1 to 3650 days";
            return ZV_REPO_MISUSE;
        }
        if (!crypto_ready()) {
            error = "cannot initialise libsodium";
            return ZV_REPO_INIT;
        }
        Publisher publisher(repo_dir, sink, user);
        SecretKey key;
        Index index;
        bool ok = (!secret_key || publisher.read_secret_key(secret_key, key)) &&
                  publisher.open(index);
        // All or nothing: every package is checked before any is copied,
        // and a failure to copy them or to write the index removes the
        // copies; "Added" is said of a publication that is done.
        for (size_t i = 0; ok && i < count; ++i)
            ok = publisher.check_package(packages[i], index);
        ok = ok && publisher.copy_packages(index) &&
             publisher.write(index, valid_days, secret_key ? &key : nullptr);
        if (ok)
            publisher.tell_added();
        if (!ok) {
            error = std::move(publisher.failure->message);
            return publisher.failure->code;
        }
        if (out)
            *out = zv_repo_publication{index.entries.size(), index.serial};
        return ZV_REPO_OK;
    });
    if (result != ZV_REPO_OK)
        hand_out(message, error);
    return result;
}
