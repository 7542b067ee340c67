// zvrepo: builds and updates a repository (a directory of package files,
// an index and its signature) and makes signing keys.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "base/sha256.h"
#include "file_text.h"
#include "index_format.h"
#include "package_entry.h"
#include "report.h"
#include "signature.h"
#include "base/unique_fd.h"

using namespace zvrepo;

namespace {

constexpr const char *kTool = "zvrepo";
constexpr const char *kLockName = ".zvrepo.lock";
constexpr long kDefaultValidDays = 30;

void print_help()
{
    std::printf("Usage: zvrepo --keygen BASE\n"
                "       zvrepo [-s SECKEY] [--valid-days N] REPODIR [PKG...]\n"
                "Copies the package files into REPODIR, rewrites its index %s with a higher\n"
                "serial and signs it into %s with the minisign secret key SECKEY.\n"
                "\n"
                "  --keygen BASE     write a new key pair BASE.pub and BASE.sec (no password)\n"
                "  -s, --sign SECKEY sign the index with this unencrypted minisign secret key\n"
                "      --valid-days N  the index is valid for N days (default %ld)\n"
                "  -h, --help        show this help\n"
                "  -v, --version     show the version\n",
                kIndexName, kSignatureName, kDefaultValidDays);
}

// The package file name in the repository: name, version and repository,
// each of which is one path component already.
std::string file_name_for(const IndexEntry &e)
{
    return e.name + "-" + e.version.text() + "." + e.repo + ".zvpkg";
}

bool read_secret_key(const char *path, SecretKey &key)
{
    std::string text;
    ReadResult read = read_capped(AT_FDCWD, path, 4096, text);
    if (read != ReadResult::Ok) {
        error("cannot read the secret key %s: %s", path,
              read == ReadResult::TooLarge ? "too large for a key" : std::strerror(errno));
        return false;
    }
    std::string why;
    bool ok = parse_secret_key(text, key, why);
    std::fill(text.begin(), text.end(), '\0');
    if (!ok)
        error("cannot use the secret key %s: %s", path, why.c_str());
    return ok;
}

// One package file named on the command line.
bool add_package(int repo_fd, const char *path, Index &index)
{
    IndexEntry entry;
    std::string why;
    if (!read_package_facts(path, entry, why)) {
        error("cannot add %s: %s", path, why.c_str());
        return false;
    }
    zv::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd || !zv::Sha256().digest_fd(fd.get(), entry.sha256, &entry.size)) {
        error("cannot read %s: %s", path, std::strerror(errno));
        return false;
    }
    entry.file = file_name_for(entry);
    std::string problem = entry_problem(entry);
    if (!problem.empty()) {
        error("cannot add %s: %s", path, problem.c_str());
        return false;
    }
    for (const IndexEntry &e : index.entries) {
        if (e.repo == entry.repo && e.name == entry.name &&
            compare_versions(e.version, entry.version) == 0) {
            if (e.sha256 == entry.sha256)
                return true;  // already published, byte for byte
            error("cannot add %s: %s/%s %s is already in the repository with other contents; "
                  "publish a new version instead",
                  path, entry.repo.c_str(), entry.name.c_str(), entry.version.text().c_str());
            return false;
        }
        if (e.file == entry.file) {
            error("cannot add %s: the file name %s is taken by %s/%s %s", path, entry.file.c_str(),
                  e.repo.c_str(), e.name.c_str(), e.version.text().c_str());
            return false;
        }
    }
    if (!replace_file_from_fd(repo_fd, entry.file, fd.get(), 0644)) {
        error("cannot copy %s into the repository: %s", path, std::strerror(errno));
        return false;
    }
    std::printf("Added %s/%s %s as %s\n", entry.repo.c_str(), entry.name.c_str(),
                entry.version.text().c_str(), entry.file.c_str());
    index.entries.push_back(std::move(entry));
    return true;
}

int publish(const char *repo_dir, const char *seckey, long valid_days, char **pkgs, int count)
{
    SecretKey key;
    if (seckey && !read_secret_key(seckey, key))
        return zvtools::kExitFailure;

    ::mkdir(repo_dir, 0755);
    zv::UniqueFd repo_fd(::open(repo_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!repo_fd) {
        error("cannot open the repository %s: %s", repo_dir, std::strerror(errno));
        return zvtools::kExitFailure;
    }
    // Two publications at once would both take the same serial.
    zv::UniqueFd lock(::openat(repo_fd.get(), kLockName,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        error("cannot lock the repository %s: %s", repo_dir, std::strerror(errno));
        return zvtools::kExitFailure;
    }

    Index index;
    std::string text;
    ReadResult read = read_capped(repo_fd.get(), kIndexName, kMaxIndexBytes, text);
    if (read == ReadResult::Ok) {
        std::string why;
        if (!parse_index(text, index, why)) {
            error("cannot update %s/%s: %s", repo_dir, kIndexName, why.c_str());
            return zvtools::kExitFailure;
        }
    } else if (read != ReadResult::Missing) {
        error("cannot read %s/%s: %s", repo_dir, kIndexName,
              read == ReadResult::TooLarge ? "too large" : std::strerror(errno));
        return zvtools::kExitFailure;
    }

    for (int i = 0; i < count; ++i)
        if (!add_package(repo_fd.get(), pkgs[i], index))
            return zvtools::kExitFailure;

    index.serial += 1;
    index.valid_until = static_cast<int64_t>(std::time(nullptr)) + valid_days * 86400;
    std::sort(index.entries.begin(), index.entries.end(), [](const IndexEntry &a, const IndexEntry &b) {
        if (a.name != b.name)
            return a.name < b.name;
        if (a.repo != b.repo)
            return a.repo < b.repo;
        return compare_versions(a.version, b.version) < 0;
    });
    std::string out = format_index(index);
    if (!replace_file(repo_fd.get(), kIndexName, out, 0644)) {
        error("cannot write %s/%s: %s", repo_dir, kIndexName, std::strerror(errno));
        return zvtools::kExitFailure;
    }
    if (seckey) {
        std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) +
                              "\tfile:" + kIndexName + "\tserial:" + std::to_string(index.serial);
        if (!replace_file(repo_fd.get(), kSignatureName, sign_message(key, out, comment), 0644)) {
            error("cannot write %s/%s: %s", repo_dir, kSignatureName, std::strerror(errno));
            return zvtools::kExitFailure;
        }
    } else if (::unlinkat(repo_fd.get(), kSignatureName, 0) == 0 || errno == ENOENT) {
        // An old signature would not match the new index.
        warning("the index of %s is not signed (no -s); clients refuse it unless they are run "
                "with --allow-untrusted",
                repo_dir);
    }
    std::printf("Published %s: %zu packages, serial %llu\n", repo_dir, index.entries.size(),
                static_cast<unsigned long long>(index.serial));
    return zvtools::kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    set_tool_name(kTool);
    static const option options[] = {
        {"keygen", required_argument, nullptr, 'k'},
        {"sign", required_argument, nullptr, 's'},
        {"valid-days", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    const char *keygen = nullptr;
    const char *seckey = nullptr;
    long valid_days = kDefaultValidDays;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+s:hv", options, nullptr)) != -1) {
        switch (c) {
        case 'k': keygen = optarg; break;
        case 's': seckey = optarg; break;
        case 'd': {
            char *end = nullptr;
            valid_days = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || valid_days < 1 || valid_days > 3650)
                return zvtools::usage_error(kTool, "--valid-days takes a number of days from 1 "
                                                   "to 3650, not '%s'", optarg);
            break;
        }
        case 'h': print_help(); return zvtools::kExitOk;
        case 'v': zvtools::print_version(kTool); return zvtools::kExitOk;
        default:
            return zvtools::usage_error(kTool, "unrecognized option '%s'",
                                        zvtools::unknown_option_text(argv, optind, optopt));
        }
    }
    if (!crypto_ready()) {
        error("cannot initialise libsodium");
        return zvtools::kExitFailure;
    }
    if (keygen) {
        if (optind != argc || seckey)
            return zvtools::usage_error(kTool, "--keygen takes only BASE");
        std::string why;
        if (!generate_key_pair(keygen, why)) {
            error("%s", why.c_str());
            return zvtools::kExitFailure;
        }
        std::printf("Wrote the public key %s.pub and the secret key %s.sec\n", keygen, keygen);
        return zvtools::kExitOk;
    }
    if (optind >= argc)
        return zvtools::usage_error(kTool, "no repository directory given");
    return publish(argv[optind], seckey, valid_days, argv + optind + 1, argc - optind - 1);
}
