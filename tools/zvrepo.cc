// zvrepo: builds and updates a repository (a directory of package files,
// an index and its signature) and makes signing keys, through
// libzarvane-repo (zarvane_repo.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <vector>

#include "guarded_main.h"
#include "cli.h"
#include "tool_output.h"
#include "zarvane_repo.h"

using zvtools::print_error;

namespace {

// Turns a command line into one of two library calls: making a key pair, or publishing package
// files into a repository directory. tool_main reads the options and refuses bad ones before any
// library call is made; publish then hands the operands over and passes say as the callback for
// progress and warnings. Both paths end in status_of, which prints the library's error text,
// releases it and picks the exit status, so a message must not be used after that call.
constexpr const char *kTool = "zvrepo";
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
                ZV_REPO_INDEX_NAME, ZV_REPO_SIGNATURE_NAME, kDefaultValidDays);
}

// What publishing says: each package added on standard output, warnings
// on standard error.
void say(const zv_repo_event *event, void *)
{
    // Events of any other kind print nothing. The text is passed as an argument to "%s", so a
    // percent sign in it is not read as a format.
    if (event->kind == ZV_REPO_EVENT_INFO)
        std::printf("%s\n", event->text);
    else if (event->kind == ZV_REPO_EVENT_WARNING)
        zvtools::print_warning("%s", zvtools::as_line(event->text).c_str());
}

// Prints the library's message and gives the exit status for `result`.
int status_of(int result, char *message)
{
    // A failure can come without a message, so a fixed text stands in for a null one.
    if (result != ZV_REPO_OK)
        print_error("%s", zvtools::as_line(message ? message : "memory ran out").c_str());
    // The message is freed on success too; free accepts the null pointer that is left when the
    // library set none.
    std::free(message);
    return result == ZV_REPO_OK ? zvtools::kExitOk : zvtools::kExitFailure;
}

int publish(const char *repo_dir, const char *seckey, long valid_days, char **pkgs, int count)
{
    // The library gets an array of const pointers, so the operands are copied into one. With
    // REPODIR alone, count is 0 and the list is empty.
    std::vector<const char *> packages(pkgs, pkgs + count);
    zv_repo_publication published{};
    char *message = nullptr;
    int result = zv_repo_publish(repo_dir, packages.data(), packages.size(), seckey,
                                 static_cast<uint32_t>(valid_days), say, nullptr, &published,
                                 &message);
    // The summary is printed only on success, from what the library filled into `published`. A
    // count of 1 gives "1 package", a count of 0 or 2 gives "packages".
    if (result == ZV_REPO_OK)
        std::printf("Published %s: %llu package%s, serial %llu\n", repo_dir,
                    static_cast<unsigned long long>(published.packages),
                    published.packages == 1 ? "" : "s",
                    static_cast<unsigned long long>(published.serial));
    return status_of(result, message);
}

} // namespace

namespace {

int tool_main(int argc, char **argv)
{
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
    // The leading "+" stops the parsing at the first operand, so options must come before REPODIR
    // and what follows it is taken as package names, even with a leading dash.
    while ((c = getopt_long(argc, argv, "+s:hv", options, nullptr)) != -1) {
        switch (c) {
        case 'k': keygen = optarg; break;
        case 's': seckey = optarg; break;
        case 'd': {
            char *end = nullptr;
            valid_days = std::strtol(optarg, &end, 10);
            // The whole argument must be a number: "30x" leaves `end` at the "x" and is refused. A
            // number too large for long comes back as LONG_MAX and fails the upper bound. The
            // range also keeps the later cast to uint32_t exact.
            if (*optarg == '\0' || *end != '\0' || valid_days < 1 || valid_days > 3650)
                return zvtools::usage_error(kTool, "--valid-days takes a number of days from 1 "
                                                   "to 3650, not '%s'", optarg);
            break;
        }
        case 'h': print_help(); return zvtools::kExitOk;
        case 'v': zvtools::print_version(kTool); return zvtools::kExitOk;
        default:
            return zvtools::usage_error(kTool, "unknown option '%s'",
                                        zvtools::unknown_option_text(argv, optind, optopt));
        }
    }
    if (keygen) {
        if (optind != argc || seckey)
            return zvtools::usage_error(kTool, "--keygen takes only BASE");
        char *message = nullptr;
        int result = zv_repo_keygen(keygen, &message);
        if (result == ZV_REPO_OK)
            std::printf("Wrote the public key %s.pub and the secret key %s.sec\n", keygen, keygen);
        return status_of(result, message);
    }
    if (optind >= argc)
        return zvtools::usage_error(kTool, "no repository directory given");
    // For "zvrepo -s KEY REPO A B", argc is 6 and optind is 3, so REPO is argv[3], the packages
    // start at argv[4] and their count is 2.
    return publish(argv[optind], seckey, valid_days, argv + optind + 1, argc - optind - 1);
}

} // namespace

int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
