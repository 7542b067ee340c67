// zvget: installs packages by name, with their dependencies, from signed
// repositories; updates what is merged; searches; keeps a cache.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "cli.h"
#include "client_config.h"
#include "base/sha256.h"
#include "engine.h"
#include "fetch.h"
#include "installed_set.h"
#include "istore.h"
#include "origin_index.h"
#include "package_entry.h"
#include "report.h"
#include "resolver.h"
#include "signature.h"
#include "zarvane.h"

using namespace zvrepo;
using zvtools::kExitFailure;
using zvtools::kExitOk;

namespace {

constexpr const char *kTool = "zvget";

enum class Mode { Install, Upgrade, Search, Refresh, Clean };

struct Options {
    Mode mode = Mode::Install;
    bool mode_given = false;
    std::string config_dir;
    bool system = false;
    bool dry_run = false;
    bool allow_untrusted = false;
    bool verbose = false;
    bool refresh = false;
    std::string word;
    std::vector<std::string> names;
};

void print_help()
{
    std::printf(
        "Usage: zvget [--config DIR] [--system] [--dry-run] [--allow-untrusted] [-V] NAME...\n"
        "       zvget [--config DIR] [--system] [--dry-run] --upgrade\n"
        "       zvget [--config DIR] --search WORD | --refresh | --clean\n"
        "Merges packages by name, with every missing dependency, from the signed\n"
        "repositories listed in DIR/repositories (default DIR: %s), in one transaction.\n"
        "\n"
        "  -U, --upgrade          update every merged package that has a newer version\n"
        "      --search WORD      list packages whose name or description holds WORD\n"
        "      --refresh          fetch the indexes again\n"
        "      --clean            empty the cache\n"
        "      --dry-run          print the plan and change nothing\n"
        "      --system           work on the system istore\n"
        "      --config DIR       read DIR instead of %s; the cache is DIR/cache\n"
        "      --allow-untrusted  do not check signatures (local testing only)\n"
        "  -V, --verbose          say what is done\n"
        "  -h, --help             show this help\n"
        "  -v, --version          show the version\n",
        kDefaultConfigDir, kDefaultConfigDir);
}

int parse_options(int argc, char **argv, Options &o)
{
    static const option options[] = {
        {"config", required_argument, nullptr, 'c'},
        {"system", no_argument, nullptr, 'S'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"allow-untrusted", no_argument, nullptr, 'A'},
        {"verbose", no_argument, nullptr, 'V'},
        {"upgrade", no_argument, nullptr, 'U'},
        {"search", required_argument, nullptr, 's'},
        {"refresh", no_argument, nullptr, 'r'},
        {"clean", no_argument, nullptr, 'C'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    auto set_mode = [&](Mode m) {
        if (o.mode_given && o.mode != m)
            return false;
        o.mode = m;
        o.mode_given = true;
        return true;
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "VUhv", options, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'c': o.config_dir = optarg; break;
        case 'S': o.system = true; break;
        case 'n': o.dry_run = true; break;
        case 'A': o.allow_untrusted = true; break;
        case 'V': o.verbose = true; break;
        case 'U': ok = set_mode(Mode::Upgrade); break;
        case 's': ok = set_mode(Mode::Search); o.word = optarg; break;
        case 'r': o.refresh = true; break;
        case 'C': ok = set_mode(Mode::Clean); break;
        case 'h': print_help(); return kExitOk;
        case 'v': zvtools::print_version(kTool); return kExitOk;
        default:
            return zvtools::usage_error(kTool, "unrecognized option '%s'",
                                        zvtools::unknown_option_text(argv, optind, optopt));
        }
        if (!ok)
            return zvtools::usage_error(kTool, "--upgrade, --search and --clean exclude each other");
    }
    for (int i = optind; i < argc; ++i)
        o.names.emplace_back(argv[i]);
    if (!o.mode_given && o.names.empty()) {
        if (!o.refresh)
            return zvtools::usage_error(kTool, "no package named");
        o.mode = Mode::Refresh;
    }
    if (o.mode != Mode::Install && !o.names.empty())
        return zvtools::usage_error(kTool, "package names go only with the install form");
    bool changes = o.mode == Mode::Install || o.mode == Mode::Upgrade;
    if (!changes && (o.system || o.dry_run))
        return zvtools::usage_error(kTool, "--system and --dry-run go only with NAME... or --upgrade");
    if (o.mode == Mode::Search && o.word.empty())
        return zvtools::usage_error(kTool, "--search needs a word");
    return -1;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class Get {
public:
    explicit Get(const Options &o) : o_(o) {}

    int run()
    {
        std::string error;
        std::string config_dir = o_.config_dir;
        if (!config_dir.empty() && std::getenv("SUDO_UID") && ::getuid() == 0) {
            std::string real;
            if (!root_only_dir(config_dir, real, error)) {
                zvrepo::error("--config %s is refused when acting for a user through sudo: %s",
                              config_dir.c_str(), error.c_str());
                return kExitFailure;
            }
            config_dir = real;
        }
        if (!load_client_config(config_dir, config_, error)) {
            zvrepo::error("%s", error.c_str());
            return kExitFailure;
        }
        if (o_.allow_untrusted && (o_.mode == Mode::Install || o_.mode == Mode::Upgrade ||
                                   o_.mode == Mode::Refresh || o_.mode == Mode::Search)) {
            if (std::getenv("SUDO_UID") && ::getuid() == 0) {
                zvrepo::error("--allow-untrusted is refused when acting for a user through sudo");
                return kExitFailure;
            }
            warning("--allow-untrusted: signatures are NOT checked; any index and any package "
                    "the repositories serve will be trusted");
        }
        if (o_.mode != Mode::Clean && config_.origins.empty()) {
            zvrepo::error("no repositories are configured in %s/repositories", config_.dir.c_str());
            return kExitFailure;
        }
        if (o_.mode == Mode::Install || o_.mode == Mode::Upgrade) {
            int status = check_istore();
            if (status != kExitOk)
                return status;
        }
        if (!open_cache())
            return kExitFailure;
        if (o_.mode == Mode::Clean) {
            if (!cache_.clean(error)) {
                zvrepo::error("%s", error.c_str());
                return kExitFailure;
            }
            std::printf("Emptied the cache %s\n", config_.cache_dir.c_str());
            return kExitOk;
        }
        fetch_.connect_timeout = config_.connect_timeout;
        fetch_.stall_timeout = config_.stall_timeout;
        // The progress line draws only on a terminal; -V says what is done instead.
        fetch_.progress = !o_.verbose;
        if (!load_indexes())
            return kExitFailure;
        switch (o_.mode) {
        case Mode::Search: return search();
        case Mode::Refresh: return commit_cache() ? kExitOk : kExitFailure;
        default: return install();
        }
    }

private:
    int check_istore()
    {
        if (o_.system) {
            scope_ = ZV_SCOPE_SYS;
            uid_ = 0;
            if (!o_.dry_run && !zvtools::running_as_root()) {
                zvrepo::error("zvget --system needs root; run it through sudo");
                return kExitFailure;
            }
            return kExitOk;
        }
        std::optional<uint32_t> uid = zvtools::acting_uid();
        if (!uid) {
            zvrepo::error("SUDO_UID is not a uid; cannot tell whose istore to change");
            return kExitFailure;
        }
        if (*uid < zvtools::kFirstUserUid) {
            zvrepo::error("uid %u has no user istore (user istores start at uid %u); use --system "
                          "for the system istore",
                          *uid, zvtools::kFirstUserUid);
            return kExitFailure;
        }
        if (!zvtools::user_istore_exists(*uid)) {
            zvrepo::error("the istore of uid %u does not exist; create it with 'zvstore -n %u'",
                          *uid, *uid);
            return kExitFailure;
        }
        if (!o_.dry_run && !zvtools::may_write_zarvane()) {
            zvrepo::error("zvget needs root to change /zarvane; run it through sudo");
            return kExitFailure;
        }
        scope_ = ZV_SCOPE_USR;
        uid_ = *uid;
        return kExitOk;
    }

    // Forms that only read (a search, a dry run) read a cache that they
    // may not write without keeping anything; the others need to write it.
    bool open_cache()
    {
        std::string error;
        bool reads_only = o_.mode == Mode::Search || o_.dry_run;
        bool writable = Cache::writable(config_.cache_dir);
        if (!writable && reads_only) {
            if (cache_.open_read_only(config_.cache_dir, error))
                return true;
        } else if (!writable) {
            const char *form = o_.mode == Mode::Clean     ? "zvget --clean"
                               : o_.mode == Mode::Refresh ? "zvget --refresh"
                                                          : "zvget";
            zvrepo::error("%s needs to write the cache %s, which this user may not; run it "
                          "through sudo, or give --config DIR for a configuration with a cache "
                          "of your own",
                          form, config_.cache_dir.c_str());
            return false;
        } else if (cache_.open(config_.cache_dir, error)) {
            return true;
        }
        zvrepo::error("%s", error.c_str());
        return false;
    }

    bool load_indexes()
    {
        IndexPolicy policy;
        policy.refresh = o_.refresh || o_.mode == Mode::Refresh;
        policy.allow_untrusted = o_.allow_untrusted;
        policy.now = std::time(nullptr);
        for (const std::string &origin : config_.origins) {
            OriginIndex index;
            std::string error;
            if (!load_origin_index(config_, origin, cache_, policy, fetch_, index, error)) {
                zvrepo::error("cannot use the repository %s: %s", origin.c_str(), error.c_str());
                return false;
            }
            if (o_.verbose || o_.mode == Mode::Refresh)
                std::printf("Repository %s: %zu packages, serial %llu\n", origin.c_str(),
                            index.index.entries.size(),
                            static_cast<unsigned long long>(index.index.serial));
            origins_.push_back(std::move(index));
        }
        return true;
    }

    bool commit_cache()
    {
        std::string error;
        if (!cache_.commit(error)) {
            zvrepo::error("%s", error.c_str());
            return false;
        }
        return true;
    }

    int search()
    {
        std::string word = lower(o_.word);
        std::vector<std::string> seen;
        for (const OriginIndex &o : origins_)
            for (const IndexEntry &e : o.index.entries)
                if (lower(e.name).find(word) != std::string::npos ||
                    lower(e.description).find(word) != std::string::npos)
                    std::printf("%s/%s %s\t%s\n", e.repo.c_str(), e.name.c_str(),
                                e.version.text().c_str(), e.description.c_str());
        return commit_cache() ? kExitOk : kExitFailure;
    }

    // Puts the package of `step` in a private file (a verified cached one
    // or a verified download) and returns its path; empty on failure.
    std::string obtain(const PlanStep &step)
    {
        const IndexEntry &e = *step.entry;
        std::string label = e.repo + "/" + e.name + " " + e.version.text();
        if (zv::UniqueFd cached = cache_.cached_package(e); cached) {
            if (o_.verbose)
                std::printf("Using the cached %s\n", label.c_str());
            return config_.cache_dir + "/packages/" + e.sha256;
        }
        std::string path, error;
        zv::UniqueFd fd = cache_.new_download(path, error);
        if (!fd) {
            zvrepo::error("cannot fetch %s: %s", label.c_str(), error.c_str());
            return {};
        }
        const std::string &origin = origins_[step.origin].origin;
        if (o_.verbose)
            std::printf("Fetching %s from %s\n", label.c_str(), origin.c_str());
        std::string sha;
        uint64_t size = 0;
        if (!fetch_to_fd(file_url(origin, e.file), fd.get(), e.size, fetch_, sha, size, error)) {
            zvrepo::error("cannot fetch %s from %s: %s", label.c_str(), origin.c_str(), error.c_str());
            return {};
        }
        if (size != e.size || sha != e.sha256) {
            zvrepo::error("the download of %s from %s does not match its index entry (%s); it "
                          "was damaged or tampered with",
                          label.c_str(), origin.c_str(),
                          size != e.size ? ("size " + std::to_string(size) + " instead of " +
                                            std::to_string(e.size)).c_str()
                                         : "SHA-256 differs");
            return {};
        }
        IndexEntry facts;
        if (!read_package_facts(path.c_str(), facts, error)) {
            zvrepo::error("cannot use the download of %s: %s", label.c_str(), error.c_str());
            return {};
        }
        if (facts.repo != e.repo || facts.name != e.name || facts.version.text() != e.version.text()) {
            zvrepo::error("the package file of %s holds %s/%s %s instead", label.c_str(),
                          facts.repo.c_str(), facts.name.c_str(), facts.version.text().c_str());
            return {};
        }
        cache_.keep_package(path, e.sha256);
        return path;
    }

    int install()
    {
        std::vector<InstalledPackage> installed;
        std::vector<std::string> warnings;
        std::string error;
        if (!read_installed_set(scope_, uid_, installed, warnings, error)) {
            zvrepo::error("%s", error.c_str());
            return kExitFailure;
        }
        for (const std::string &w : warnings)
            warning("%s", w.c_str());
        ResolveRequest request;
        request.names = o_.names;
        request.upgrade_all = o_.mode == Mode::Upgrade;
        std::vector<PlanStep> plan;
        if (!resolve(origins_, installed, request, plan, error)) {
            zvrepo::error("cannot resolve the request: %s", error.c_str());
            return kExitFailure;
        }
        std::string where = zvtools::istore_label(scope_, uid_);
        if (plan.empty()) {
            std::printf("Nothing to do: everything asked for is merged and current in %s\n",
                        where.c_str());
            return commit_cache() ? kExitOk : kExitFailure;
        }
        uint64_t total = 0;
        for (const PlanStep &s : plan) {
            const IndexEntry &e = *s.entry;
            total += e.size;
            if (s.update)
                std::printf("update %s/%s %s -> %s (%llu bytes from %s)\n", e.repo.c_str(),
                            e.name.c_str(), s.old_version.c_str(), e.version.text().c_str(),
                            static_cast<unsigned long long>(e.size), origins_[s.origin].origin.c_str());
            else
                std::printf("merge %s/%s %s (%llu bytes from %s)\n", e.repo.c_str(), e.name.c_str(),
                            e.version.text().c_str(), static_cast<unsigned long long>(e.size),
                            origins_[s.origin].origin.c_str());
        }
        std::printf("%zu packages, %llu bytes, into %s\n", plan.size(),
                    static_cast<unsigned long long>(total), where.c_str());
        if (o_.dry_run) {
            std::printf("Dry run: nothing was fetched or changed\n");
            return kExitOk;
        }
        std::fflush(stdout);

        std::vector<std::string> paths;
        for (const PlanStep &s : plan) {
            std::string path = obtain(s);
            if (path.empty()) {
                zvrepo::error("nothing was changed in %s", where.c_str());
                return kExitFailure;
            }
            paths.push_back(path);
        }
        std::vector<zvtools::Operand> operands;
        for (size_t i = 0; i < plan.size(); ++i)
            operands.push_back({plan[i].update ? zvtools::Operation::Update : zvtools::Operation::Merge,
                                paths[i].c_str()});
        zvtools::EngineSettings settings{kTool, scope_, uid_, o_.verbose};
        if (zvtools::run_operations(settings, operands) != 0)
            return kExitFailure;
        return commit_cache() ? kExitOk : kExitFailure;
    }

    const Options &o_;
    ClientConfig config_;
    Cache cache_;
    FetchSettings fetch_;
    std::vector<OriginIndex> origins_;
    int scope_ = ZV_SCOPE_USR;
    uint32_t uid_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    set_tool_name(kTool);
    Options options;
    int status = parse_options(argc, argv, options);
    if (status >= 0)
        return status;
    if (!crypto_ready() || !fetch_ready()) {
        error("cannot initialise libsodium or libcurl");
        return kExitFailure;
    }
    Get get(options);
    return get.run();
}
