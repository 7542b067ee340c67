// zvget: installs packages by name, with their dependencies, from signed
// repositories; updates what is merged; searches; keeps a cache; releases
// what a rollback holds. The
// repository work is libzarvane-repo's (zarvane_repo.h); the change is
// made by the tools' engine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "guarded_main.h"
#include "base/line_safe.h"
#include "base/unique_fd.h"
#include "cli.h"
#include "engine.h"
#include "istore.h"
#include "progress_line.h"
#include "tool_output.h"
#include "zarvane.h"
#include "zarvane_change.h"
#include "zarvane_repo.h"
#include "zvd_client.h"

using zvtools::kExitFailure;
using zvtools::kExitOk;

namespace {

constexpr const char *kTool = "zvget";

// What one run does. Refresh is not set by its option directly: parse_options chooses it when
// --refresh stands alone, because the same option may also go with other forms.
enum class Mode { Install, Upgrade, Search, Refresh, Clean, Release, Autoremove, CompleteNames };

struct Options {
    Mode mode = Mode::Install;
    // Tells an Install that is merely the default from a form that was asked for, which set_mode
    // needs to find two forms that clash.
    bool mode_given = false;
    // Empty when --config was not given; the zvd paths rely on that to tell whether the user named
    // a configuration.
    std::string config_dir;
    bool system = false;
    bool dry_run = false;
    bool allow_untrusted = false;
    bool verbose = false;
    bool refresh = false;
    bool offline = false;
    std::string word;  // of --search, or the prefix of --complete-names
    std::vector<std::string> names;
};

void print_help()
{
    std::printf(
        "Usage: zvget [--config DIR] [--system] [--dry-run] [--offline] [--allow-untrusted] [-V] NAME...\n"
        "       zvget [--config DIR] [--system] [--dry-run] [--offline] --upgrade\n"
        "       zvget [--system] --release NAME...\n"
        "       zvget [--system] [--dry-run] [-V] --autoremove\n"
        "       zvget [--config DIR] [--offline] --search WORD | --refresh | --clean\n"
        "Merges packages by name, with every missing dependency, from the signed\n"
        "repositories listed in DIR/repositories (default DIR: %s), in one transaction.\n"
        "Each NAME is a package name, REPO/NAME for the repository's, NAME=VERSION for\n"
        "that version or NAME>=VERSION for the highest from it on.\n"
        "\n"
        "  -U, --upgrade          update every merged package that has a newer version\n"
        "      --release          let upgrades update NAME... again after a rollback\n"
        "      --autoremove       remove the dependencies that nothing merged needs any more\n"
        "      --search WORD      list packages whose name or description holds WORD\n"
        "      --refresh          fetch the indexes again\n"
        "      --offline          use the cached indexes as they are; fetch no index\n"
        "      --clean            empty the cache\n"
        "      --dry-run          print the plan and change nothing\n"
        "      --system           work on the system istore\n"
        "      --config DIR       read DIR instead of %s; the cache is DIR/cache\n"
        "      --allow-untrusted  do not check signatures (local testing only)\n"
        "  -V, --verbose          say what is done\n"
        "  -h, --help             show this help\n"
        "  -v, --version          show the version\n",
        ZV_REPO_DEFAULT_CONFIG_DIR, ZV_REPO_DEFAULT_CONFIG_DIR);
}

// Fills o and returns -1 when the run may go on. tool_main takes a result of 0 or more as the exit
// status, so help, version and usage errors all end there. The option loop only finds clashing
// forms; whether the other options fit the form is checked after it, when the form is final.
int parse_options(int argc, char **argv, Options &o)
{
    // Only V, U, h and v are also in the short option string. The other letters are just codes for
    // the switch, so -S is an unknown option although --system returns 'S'.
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
        {"release", no_argument, nullptr, 'R'},
        {"autoremove", no_argument, nullptr, 'a'},
        {"offline", no_argument, nullptr, 'o'},
        // For the bash completion: the names of the cached indexes.
        {"complete-names", required_argument, nullptr, 'N'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    // Repeating the same form is allowed. On a clash o.mode keeps the earlier form, and the error
    // messages below depend on that.
    auto set_mode = [&](Mode m) {
        if (o.mode_given && o.mode != m)
            return false;
        o.mode = m;
        o.mode_given = true;
        return true;
    };
    // Silences getopt's own message, so that usage_error is the one voice for a bad option.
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
        // Does not go through set_mode, so that "--refresh NAME" stays an install that fetches the
        // indexes again first.
        case 'r': o.refresh = true; break;
        case 'C': ok = set_mode(Mode::Clean); break;
        case 'R': ok = set_mode(Mode::Release); break;
        case 'a': ok = set_mode(Mode::Autoremove); break;
        case 'o': o.offline = true; break;
        case 'N': ok = set_mode(Mode::CompleteNames); o.word = optarg; break;
        case 'h': print_help(); return kExitOk;
        case 'v': zvtools::print_version(kTool); return kExitOk;
        default:
            return zvtools::usage_error(kTool, "unknown option '%s'",
                                        zvtools::unknown_option_text(argv, optind, optopt));
        }
        // After a clash c is the later form and o.mode the earlier, so testing both finds the pair
        // in either order: "--release --autoremove" and "--autoremove --release" both stop here,
        // before the --release message is tried.
        if (!ok && (c == 'a' || o.mode == Mode::Autoremove))
            return zvtools::usage_error(kTool, "--autoremove goes only with --system, --dry-run and -V");
        if (!ok && (c == 'R' || o.mode == Mode::Release))
            return zvtools::usage_error(kTool, "--release excludes --upgrade, --search and --clean");
        if (!ok)
            return zvtools::usage_error(kTool, "--upgrade, --search and --clean exclude each other");
    }
    for (int i = optind; i < argc; ++i)
        o.names.emplace_back(argv[i]);
    // "zvget --refresh" alone becomes Mode::Refresh here, while "zvget" with neither a form nor a
    // name is an error.
    if (!o.mode_given && o.names.empty()) {
        if (!o.refresh)
            return zvtools::usage_error(kTool, "no package named");
        o.mode = Mode::Refresh;
    }
    // Mode::Refresh needs no test of its own, since it arises only when o.refresh is set.
    if (o.offline && (o.refresh || o.mode == Mode::Clean || o.mode == Mode::Release))
        return zvtools::usage_error(kTool, "--offline goes only with NAME..., --upgrade and --search");
    // Release returns from its own block because it takes names and --system, which the general
    // checks further down would refuse for it.
    if (o.mode == Mode::Release) {
        if (o.names.empty())
            return zvtools::usage_error(kTool, "--release needs a package name");
        if (o.dry_run || o.refresh)
            return zvtools::usage_error(kTool, "--dry-run and --refresh do not go with --release");
        return -1;
    }
    // Returns early as Release does: --system and --dry-run are valid here, yet the check of forms
    // that change would refuse them.
    if (o.mode == Mode::Autoremove) {
        if (!o.names.empty())
            return zvtools::usage_error(kTool, "--autoremove takes no package name ('%s' given)",
                                        o.names[0].c_str());
        if (o.refresh || o.offline || o.allow_untrusted)
            return zvtools::usage_error(kTool, "--autoremove goes only with --system, --dry-run and -V");
        return -1;
    }
    if (o.mode != Mode::Install && !o.names.empty())
        return zvtools::usage_error(kTool, "package names go only with the install form");
    // Release and Autoremove have returned by now, so Install and Upgrade are the only forms left
    // that work on an istore.
    bool changes = o.mode == Mode::Install || o.mode == Mode::Upgrade;
    if (!changes && (o.system || o.dry_run))
        return zvtools::usage_error(kTool, "--system and --dry-run go only with NAME... or --upgrade");
    // An empty prefix for --complete-names is let through, because every name starts with the
    // empty string and completion then offers them all.
    if (o.mode == Mode::Search && o.word.empty())
        return zvtools::usage_error(kTool, "--search needs a word");
    return -1;
}

using zvtools::print_error;
using zvtools::print_success;
using zvtools::print_warning;

// Releases a plan on every return.
struct PlanOwner {
    // Zeroed at the start, so the destructor sees a plan with no steps when a return comes before
    // anything was resolved.
    zv_repo_plan plan{};
    ~PlanOwner() { zv_repo_free_plan(&plan); }
};

// Carries out one parsed command with one library client. run() picks the route: completion and
// release on their own, a change by a user without root through zvd, and the rest here in the
// order configuration, istore, cache, indexes, form. check_istore() leaves the scope and uid that
// the changing forms pass on, so it has to come before install(), autoremove() and the hold calls.
class Get {
public:
    // Keeps a reference and a plain pointer, so both the options and the client must outlive the
    // object; tool_main holds them in locals around the call.
    Get(const Options &o, zv_repo_client *client) : o_(o), client_(client) {}

    int run()
    {
        // Handled before the sink is set and before zvd is considered, so that pressing the
        // completion key prints names and nothing else.
        if (o_.mode == Mode::CompleteNames)
            return complete_names();
        // Holds are the istore's: no repository has a part in them.
        if (o_.mode == Mode::Release)
            return release();
        // A user without root has zvd change their istore for them, and
        // plan the change while zvd is there (as root would plan it, from
        // the system's configuration); a dry run with a configuration of
        // the user's own, or without zvd, is the user's own to make.
        if (o_.mode == Mode::Install || o_.mode == Mode::Upgrade || o_.mode == Mode::Autoremove) {
            // With --system a user without root is not sent to zvd: the run goes on here, where
            // check_istore() refuses a real change and lets a dry run pass.
            if (!o_.system && !zvtools::running_as_root()) {
                if (!o_.dry_run)
                    return through_zvd();
                // An empty optional means that zvd was not used, and the dry run goes on below in
                // this process. Any status, a failure included, is the answer.
                if (std::optional<int> status = dry_run_through_zvd())
                    return *status;
            }
        }
        // No repository has a part in what nothing needs any more.
        if (o_.mode == Mode::Autoremove)
            return autoremove();
        // Set before the configuration is opened, so that events from that step are shown too. The
        // library hands this pointer back to the static sink().
        zv_repo_set_sink(client_, &Get::sink, this);
        // --allow-untrusted is for the forms that read indexes.
        const unsigned flags =
            o_.allow_untrusted && o_.mode != Mode::Clean ? ZV_REPO_ALLOW_UNTRUSTED : 0;
        switch (zv_repo_open(client_, o_.config_dir.c_str(), flags)) {
        case ZV_REPO_OK: break;
        case ZV_REPO_UNSAFE_CONFIG:
            print_error("--config %s is refused when acting for a user through sudo: %s",
                        o_.config_dir.c_str(), zv_repo_error(client_));
            return kExitFailure;
        case ZV_REPO_UNTRUSTED_REFUSED:
            print_error("--allow-untrusted is refused when acting for a user through sudo");
            return kExitFailure;
        default: return failed();
        }
        // Tests flags and not the option, because flags leaves the permission out for --clean,
        // where no index is read and the warning would be untrue.
        if (flags & ZV_REPO_ALLOW_UNTRUSTED)
            print_warning("--allow-untrusted: signatures are NOT checked; any index and any "
                          "package the repositories serve will be trusted");
        // --clean may run with no repository configured, since emptying the cache needs none.
        if (o_.mode != Mode::Clean && zv_repo_origin_count(client_) == 0) {
            print_error("No repositories are configured in %s/repositories",
                        zv_repo_config_dir(client_));
            return kExitFailure;
        }
        // Done before the cache is opened and any index loaded, so a wrong uid, a missing istore
        // or a lack of root ends the run before any index is fetched. It also sets scope_ and uid_
        // for install().
        if (o_.mode == Mode::Install || o_.mode == Mode::Upgrade) {
            int status = check_istore();
            if (status != kExitOk)
                return status;
        }
        if (!open_cache())
            return kExitFailure;
        // Ends here because loading indexes would only fill the cache that is to be emptied.
        if (o_.mode == Mode::Clean) {
            if (zv_repo_clean_cache(client_) != ZV_REPO_OK)
                return failed();
            std::printf("Emptied the cache %s\n", zv_repo_cache_dir(client_));
            return kExitOk;
        }
        if (!load_indexes())
            return kExitFailure;
        // Refresh has nothing left but to commit, as load_indexes() did its work. The default is
        // Install or Upgrade: every other form has returned above.
        switch (o_.mode) {
        case Mode::Search: return search();
        case Mode::Refresh: return commit_cache();
        default: return install();
        }
    }

private:
    // What the library says: steps on standard output with -V, warnings,
    // and each download's progress line (drawn on a terminal, without -V).
    static void sink(const zv_repo_event *event, void *user)
    {
        // user is the Get that run() registered, which is how a plain C callback reaches the
        // members.
        Get &get = *static_cast<Get *>(user);
        try {
            switch (event->kind) {
            case ZV_REPO_EVENT_INFO:
                if (get.o_.verbose)
                    std::printf("%s\n", event->text);
                break;
            case ZV_REPO_EVENT_WARNING: print_warning("%s", zvtools::as_line(event->text).c_str()); break;
            case ZV_REPO_EVENT_PROGRESS:
                // Made at the first progress event of a download, whose text becomes its label.
                // The end event resets it, so the next download starts a fresh line and not one
                // with the old label.
                if (!get.line_)
                    get.line_ = std::make_unique<zvtools::ProgressLine>(event->text, !get.o_.verbose);
                get.line_->update(event->done, 0, event->total);
                break;
            case ZV_REPO_EVENT_PROGRESS_END: get.line_.reset(); break;
            default: break;
            }
        } catch (...) {
            // A sink must return; a line that cannot be drawn is left out.
        }
    }

    // zvd reads the system's configuration, keys and cache alone: nothing
    // a client names may stand in for them (the orphans read none).
    int through_zvd()
    {
        // Refused with an error and not ignored, since dropping the options would install from
        // other repositories than the user named. The dry run makes the same test but then falls
        // back to this process.
        if (o_.mode != Mode::Autoremove && (!o_.config_dir.empty() || o_.allow_untrusted)) {
            print_error("zvget without root installs through zvd, which reads only the system's "
                        "configuration in %s; --config and --allow-untrusted need root",
                        ZV_REPO_DEFAULT_CONFIG_DIR);
            return kExitFailure;
        }
        return zvtools::run_through_zvd(kTool, nullptr, zvd_request(), {});
    }

    // A dry run through zvd, when it can be one there: nothing when the
    // dry run names a configuration or --allow-untrusted, or zvd cannot
    // be reached.
    std::optional<int> dry_run_through_zvd()
    {
        if (o_.mode != Mode::Autoremove && (!o_.config_dir.empty() || o_.allow_untrusted))
            return std::nullopt;
        zv::UniqueFd socket = zvtools::connect_to_zvd();
        if (!socket)
            return std::nullopt;
        // Once connected, the status from zvd is final, even a failure; only a missing connection
        // leads back to a local dry run.
        return zvtools::exchange_with_zvd(kTool, socket.get(), zvd_request(), {});
    }

    // Carries no scope, configuration directory or trust option. run() comes here only without
    // --system, and the callers have already turned away --config and --allow-untrusted for the
    // forms that read repositories.
    zvtools::zvd::Request zvd_request() const
    {
        using zvtools::zvd::Op;
        zvtools::zvd::Request request;
        // Install can be the fallback because run() uses zvd for just these three forms.
        request.op = o_.mode == Mode::Upgrade      ? Op::Upgrade
                     : o_.mode == Mode::Autoremove ? Op::Orphans
                                                   : Op::Install;
        request.dry_run = o_.dry_run;
        request.verbose = o_.verbose;
        request.refresh = o_.refresh;
        request.offline = o_.offline;
        request.operands = o_.names;
        return request;
    }

    // The library's message for its last failure.
    int failed()
    {
        // Reads the library's latest error, so call it straight after the call that failed, before
        // another one can replace the text.
        print_error("%s", zvtools::as_line(zv_repo_error(client_)).c_str());
        return kExitFailure;
    }

    // Decides whose istore the run works on and whether it may. On kExitOk scope_ and uid_ are set
    // for the calls that follow; on failure the message has been printed and the caller just
    // returns the status.
    int check_istore()
    {
        if (o_.system) {
            scope_ = ZV_SCOPE_SYS;
            uid_ = 0;
            if (!o_.dry_run && !zvtools::running_as_root()) {
                print_error("zvget --system needs root; run it through sudo");
                return kExitFailure;
            }
            // As zvsys: the first change prepares the system istore; a
            // dry run plans against it as it stands and prepares nothing.
            if (!o_.dry_run) {
                if (!zvtools::prepare_system_istore())
                    return kExitFailure;
                zvtools::widen_ways_in(false);
            }
            return kExitOk;
        }
        // Under sudo the istore meant is that of the user who called sudo, not root's, so a value
        // that is no uid must stop the run and not fall back to uid 0.
        std::optional<uint32_t> uid = zvtools::acting_uid();
        if (!uid) {
            print_error("SUDO_UID is not a uid; cannot tell whose istore to change");
            return kExitFailure;
        }
        if (*uid < zvtools::kFirstUserUid) {
            print_error("uid %u has no user istore (user istores start at uid %u); use --system "
                        "for the system istore",
                        *uid, zvtools::kFirstUserUid);
            return kExitFailure;
        }
        // A commit cut short may have moved a tree away: the transaction
        // puts it back.
        if (!zvtools::user_istore_exists(*uid) && !zvtools::user_commit_interrupted(*uid)) {
            print_error("The istore of uid %u does not exist; create it with 'zvstore -n %u'",
                        *uid, *uid);
            return kExitFailure;
        }
        // A dry run writes nothing under /zarvane, so it skips this test and can plan without the
        // right to write.
        if (!o_.dry_run && !zvtools::may_write_zarvane()) {
            print_error("zvget needs root to change /zarvane; run it through sudo");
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
        // A search counts as reading only, even though it ends in commit_cache(). A dry run does
        // too, whatever its form.
        bool reads_only = o_.mode == Mode::Search || o_.dry_run;
        int result = zv_repo_open_cache(client_, reads_only ? ZV_REPO_CACHE_READ : 0);
        // Kept apart from other failures because the user can act on it: the text names the form,
        // the cache and both ways out. Other results get the library's own message.
        if (result == ZV_REPO_CACHE_NOT_WRITABLE) {
            const char *form = o_.mode == Mode::Clean     ? "zvget --clean"
                               : o_.mode == Mode::Refresh ? "zvget --refresh"
                                                          : "zvget";
            print_error("%s needs to write the cache %s, which this user may not; run it "
                        "through sudo, or give --config DIR for a configuration with a cache "
                        "of your own",
                        form, zv_repo_cache_dir(client_));
            return false;
        }
        if (result != ZV_REPO_OK) {
            failed();
            return false;
        }
        return true;
    }

    // The forms that change or plan ask the origins whether their indexes
    // changed first (cheaply); --offline and a search take the cache.
    bool load_indexes()
    {
        const bool plans = o_.mode == Mode::Install || o_.mode == Mode::Upgrade;
        // The first match wins. "zvget --refresh app" fetches again, "zvget --offline app" takes
        // the cached index, "zvget app" asks for a check, and a plain search passes 0. Refresh and
        // offline never meet here, as parse_options refuses the pair.
        const unsigned flags = o_.refresh || o_.mode == Mode::Refresh ? ZV_REPO_REFRESH
                               : o_.offline                          ? ZV_REPO_OFFLINE
                               : plans                               ? ZV_REPO_CHECK
                                                                     : 0;
        for (size_t i = 0; i < zv_repo_origin_count(client_); ++i) {
            // One index that fails to load ends the run, so a plan is never made from only some of
            // the repositories. complete_names() does the opposite and passes over such an origin.
            if (zv_repo_load_index(client_, i, flags) != ZV_REPO_OK) {
                failed();
                return false;
            }
            zv_repo_origin origin;
            // origin is not initialised, so it may be read only after zv_repo_origin_at has
            // returned true; the && keeps that order.
            if ((o_.verbose || o_.mode == Mode::Refresh) && zv_repo_origin_at(client_, i, &origin))
                std::printf("Repository %s: %llu package%s, serial %llu\n", origin.url,
                            static_cast<unsigned long long>(origin.packages),
                            origin.packages == 1 ? "" : "s",
                            static_cast<unsigned long long>(origin.serial));
        }
        return true;
    }

    // The package names of the cached indexes that begin with the prefix,
    // one a line, for the completion: nothing is fetched, written or
    // said, and an origin without a usable cached index has no names.
    int complete_names()
    {
        // Fails without a message, because any text would land in the middle of the command line
        // being completed.
        if (zv_repo_open(client_, o_.config_dir.c_str(), 0) != ZV_REPO_OK ||
            zv_repo_open_cache(client_, ZV_REPO_CACHE_READ) != ZV_REPO_OK)
            return kExitFailure;
        for (size_t i = 0; i < zv_repo_origin_count(client_); ++i)
            zv_repo_load_index(client_, i, ZV_REPO_OFFLINE);
        zv_repo_entry_list found{};
        // Searches for the empty word and filters here, since a search also matches descriptions
        // and the middle of names while completion needs the start of the name.
        if (zv_repo_search(client_, "", &found) != ZV_REPO_OK)
            return kExitFailure;
        // Sorts the names and drops repeats: a name listed by two repositories is printed once. It
        // holds copies, so the list can be freed before printing.
        std::set<std::string> names;
        for (size_t i = 0; i < found.count; ++i)
            if (std::string_view(found.items[i].name).starts_with(o_.word))
                names.insert(found.items[i].name);
        zv_repo_free_entry_list(&found);
        for (const std::string &name : names)
            std::printf("%s\n", name.c_str());
        return kExitOk;
    }

    // The library's refusal, and for a name that no index lists the
    // search that looks further.
    int unresolvable()
    {
        // Copied first, because the searches below use the same client and could replace its error
        // text.
        std::string line = zvtools::as_line(zv_repo_error(client_));
        for (const std::string &asked : o_.names) {
            // Cuts the version off, then the repository: "core/zlib>=1.3" becomes "core/zlib" and
            // then "zlib". Without a '/' find gives npos, and npos + 1 wraps to 0, so the whole
            // name is kept.
            std::string name = asked.substr(0, asked.find_first_of("=>"));
            name = name.substr(name.find('/') + 1);
            zv_repo_entry_list found{};
            // An operand such as "=1.0" leaves no name to look for, and a search that fails only
            // costs the hint; either way the next name is tried.
            if (name.empty() || zv_repo_search(client_, name.c_str(), &found) != ZV_REPO_OK)
                continue;
            bool listed = false;
            // Needs the exact name, as the search also returns entries that merely contain the
            // word.
            for (size_t i = 0; i < found.count && !listed; ++i)
                listed = name == found.items[i].name;
            zv_repo_free_entry_list(&found);
            // Only the first unlisted name adds a hint. When each name is listed, as when just the
            // version asked for is missing, the library's message stands alone.
            if (!listed) {
                line += "; 'zvget --search " + name + "' looks further";
                break;
            }
        }
        print_error("%s", line.c_str());
        return kExitFailure;
    }

    // The last step of the forms that loaded indexes and succeeded. If the commit fails, the run
    // exits with a failure even though its other work is done.
    int commit_cache() { return zv_repo_commit_cache(client_) == ZV_REPO_OK ? kExitOk : failed(); }

    int search()
    {
        zv_repo_entry_list found{};
        if (zv_repo_search(client_, o_.word.c_str(), &found) != ZV_REPO_OK)
            return failed();
        for (size_t i = 0; i < found.count; ++i) {
            const zv_repo_entry &e = found.items[i];
            // Shown as "core/zlib 1.3", a tab and the description. The text comes from an index,
            // so both halves pass through line_safe to keep one entry on one line.
            const std::string entry = std::string(e.repo) + "/" + e.name + " " + e.version;
            std::printf("%s\t%s\n", zv::line_safe(entry.c_str()).c_str(),
                        zv::line_safe(e.description).c_str());
        }
        zv_repo_free_entry_list(&found);
        return commit_cache();
    }

    // Resolves the request into a plan, prints it, fetches every package and then hands them all
    // to the engine in one call. The same code serves --upgrade, where no names are given and the
    // flag makes the library look for newer versions.
    int install()
    {
        // The pointers lead into o_.names, which stays unchanged for the whole run, so they remain
        // good through every use below.
        std::vector<const char *> names;
        for (const std::string &name : o_.names)
            names.push_back(name.c_str());
        PlanOwner owned;
        // A view of the plan that owned frees. It is bound before the plan is resolved but sees
        // the steps once the library has filled them in.
        const zv_repo_plan &plan = owned.plan;
        int resolved = zv_repo_resolve(client_, scope_, uid_, names.data(), names.size(),
                                       o_.mode == Mode::Upgrade ? ZV_REPO_UPGRADE : 0, &owned.plan);
        if (resolved == ZV_REPO_UNRESOLVABLE)
            return unresolvable();
        if (resolved != ZV_REPO_OK)
            return failed();
        std::string where = zvtools::istore_label(scope_, uid_);
        // What is named and merged already, and stays as it is, is asked
        // for from now on (it may have come as a dependency).
        const std::vector<std::string> kept = merged_and_named(names, plan);
        // Operands hold bare pointers into kept and, further down, into paths, along with
        // descriptors owned by files. Those three must stay alive and unchanged until
        // run_operations has returned.
        std::vector<zvtools::Operand> operands;
        for (const std::string &name : kept)
            operands.push_back({zvtools::Operation::Asked, name.c_str()});
        if (plan.count == 0) {
            std::printf("Nothing to do: everything asked for is merged and current in %s\n",
                        where.c_str());
            // With no step to take, the request may still change something: a package that came as
            // a dependency is marked as asked for, so that --autoremove will keep it.
            if (!o_.dry_run && !operands.empty()) {
                // Buffered lines are written out first, so that they come before whatever the
                // engine prints.
                std::fflush(stdout);
                zvtools::EngineSettings settings{kTool, scope_, uid_, o_.verbose};
                if (zvtools::run_operations(settings, operands) != 0)
                    return kExitFailure;
            }
            return commit_cache();
        }
        uint64_t total = 0;
        for (size_t i = 0; i < plan.count; ++i) {
            const zv_repo_step &s = plan.steps[i];
            // Sizes add up for the summary line: steps of 1000 and 500 bytes give "2 packages,
            // 1500 bytes".
            total += s.size;
            const std::string package = zv::line_safe((std::string(s.repo) + "/" + s.name).c_str());
            // old_version is printed for updates only, as a merge has no version to replace.
            if (s.kind == ZV_REPO_STEP_UPDATE)
                std::printf("update %s %s -> %s (%llu bytes from %s)\n", package.c_str(),
                            s.old_version, s.version, static_cast<unsigned long long>(s.size),
                            s.origin);
            else
                std::printf("merge %s %s (%llu bytes from %s)\n", package.c_str(), s.version,
                            static_cast<unsigned long long>(s.size), s.origin);
        }
        std::printf("%zu package%s, %llu bytes, into %s\n", plan.count, plan.count == 1 ? "" : "s",
                    static_cast<unsigned long long>(total), where.c_str());
        if (o_.dry_run) {
            std::printf("Dry run: nothing was fetched or changed\n");
            return kExitOk;
        }
        std::fflush(stdout);

        // The change reads each verified package through the descriptor the
        // fetch handed out; the cache path only names it in messages.
        std::vector<zv::UniqueFd> files;
        // Closes every descriptor on each way out, also when a later fetch fails.
        std::vector<std::string> paths;
        for (size_t i = 0; i < plan.count; ++i) {
            int fd = -1;
            char *path = nullptr;
            // All packages are fetched before the engine is called. If the third of five fails,
            // the istore has not been touched, which is what the second message tells the user.
            if (zv_repo_fetch(client_, &plan.steps[i], &fd, &path) != ZV_REPO_OK) {
                failed();
                print_error("Nothing was changed in %s", where.c_str());
                return kExitFailure;
            }
            files.emplace_back(fd);
            paths.emplace_back(path);
            // The library hands over the path as allocated memory, so it is released here once
            // paths has its own copy.
            std::free(path);
        }
        // A second loop, not part of the fetch loop: paths may move its strings while it grows,
        // which would leave earlier c_str() pointers dangling. From here on it no longer grows.
        for (size_t i = 0; i < plan.count; ++i) {
            const zv_repo_step &s = plan.steps[i];
            const bool update = s.kind == ZV_REPO_STEP_UPDATE;
            // A dependency pulled in is marked so, for --autoremove; an
            // update not asked for keeps the mark of what it replaces.
            const int reason = zv_repo_request_names(names.data(), names.size(), s.repo, s.name)
                                   ? ZV_REASON_ASKED
                               : update ? ZV_REASON_AS_BEFORE
                                        : ZV_REASON_DEPENDENCY;
            // With "zvget app", where app needs the new package libx and a newer liby, app is
            // marked asked for, libx a dependency, and liby keeps the mark it had.
            operands.push_back({update ? zvtools::Operation::Update : zvtools::Operation::Merge,
                                paths[i].c_str(), files[i].get(), reason});
        }
        zvtools::EngineSettings settings{kTool, scope_, uid_, o_.verbose};
        // The marks from kept and the plan's steps go in one call, so they succeed or fail
        // together. The cache is committed only after the change has worked.
        if (zvtools::run_operations(settings, operands) != 0)
            return kExitFailure;
        return commit_cache();
    }

    // Removes the orphans: the packages merged as dependencies that
    // nothing merged needs any more (which they are is the change
    // layer's rule), in one transaction; --dry-run shows them.
    int autoremove()
    {
        // Needed for scope_ and uid_ and for the root checks. The cache and the repositories are
        // not opened on this path.
        if (int status = check_istore(); status != kExitOk)
            return status;
        zvtools::EngineSettings settings{kTool, scope_, uid_, o_.verbose};
        // Set here because the engine itself must find and show the orphans. install() leaves it
        // alone, since its dry run returns before the engine is called.
        settings.dry_run = o_.dry_run;
        // The operand has no name: which packages go is worked out by the engine.
        return zvtools::run_operations(settings, {{zvtools::Operation::Orphans, nullptr}});
    }

    // The names of the istore's own merged packages that the request
    // names and the plan leaves as they are.
    std::vector<std::string> merged_and_named(const std::vector<const char *> &names,
                                              const zv_repo_plan &plan)
    {
        std::vector<std::string> out;
        zv_installed_list installed{};
        // An unreadable list gives no names and no error. The install goes on, and only the
        // marking as asked for is left out.
        if (zv_read_installed(scope_, uid_, &installed, nullptr) != 0) {
            zv_free_installed_list(&installed);
            return out;
        }
        for (size_t i = 0; i < installed.count; ++i) {
            const zv_installed &p = installed.items[i];
            bool stepped = false;
            // Packages with a step in the plan are left out, because their own operand carries the
            // reason. For "zvget app liby" with app to be updated and liby current, only liby is
            // returned.
            for (size_t j = 0; j < plan.count; ++j)
                stepped = stepped || std::string_view(plan.steps[j].name) == p.name;
            // Entries of the system istore are skipped, as the mark belongs to the istore being
            // changed. The final find keeps a name from being added twice.
            if (!p.in_system && !stepped &&
                zv_repo_request_names(names.data(), names.size(), p.repo, p.name) &&
                std::find(out.begin(), out.end(), p.name) == out.end())
                out.emplace_back(p.name);
        }
        zv_free_installed_list(&installed);
        return out;
    }

    // Ends the holds of the names given, all at once; a name that is not
    // held is said, and is no failure: it is as asked.
    int release()
    {
        // Asked before check_istore(), which for a user's istore only tests whether /zarvane may
        // be written.
        if (!zvtools::running_as_root()) {
            print_error("zvget --release needs root; run it through sudo");
            return kExitFailure;
        }
        if (int status = check_istore(); status != kExitOk)
            return status;
        std::vector<const char *> names;
        for (const std::string &name : o_.names)
            names.push_back(name.c_str());
        const std::string where = zvtools::istore_label(scope_, uid_);
        zv_hold_list released{};
        int result = zv_release_holds(scope_, uid_, names.data(), names.size(), &released);
        if (result != ZV_HOLD_OK) {
            // The last arm takes every result not named before it.
            const char *why = result == ZV_HOLD_BUSY      ? "a transaction of it is under way"
                              : result == ZV_HOLD_DAMAGED ? "they are damaged"
                              : result == ZV_HOLD_DENIED  ? "this process may not read them"
                              : result == ZV_HOLD_FAILED  ? "they could not be written"
                                                          : "memory ran out";
            print_error("Cannot release the holds of %s: %s", where.c_str(), why);
            return kExitFailure;
        }
        // Goes through the names asked for and not the holds released, so that a name without a
        // hold gets its warning.
        for (const std::string &name : o_.names) {
            bool held = false;
            // Does not stop at the first match: a name held from two repositories prints a line
            // for each.
            for (size_t i = 0; i < released.count; ++i) {
                const zv_hold &h = released.items[i];
                if (name != h.name)
                    continue;
                held = true;
                print_success("Released %s/%s, held at %s, in %s", h.repo, h.name, h.version,
                              where.c_str());
            }
            if (!held)
                print_warning("%s is not held in %s", name.c_str(), where.c_str());
        }
        zv_free_hold_list(&released);
        return kExitOk;
    }

    const Options &o_;
    // Borrowed: tool_main owns the client and closes it after run() has returned.
    zv_repo_client *client_;
    // Empty between downloads; only sink() makes and drops it.
    std::unique_ptr<zvtools::ProgressLine> line_;
    // Placeholders until check_istore() has passed, as are the uid's 0 below. Nothing should be
    // passed to the engine before then.
    int scope_ = ZV_SCOPE_USR;
    uint32_t uid_ = 0;
};

// Lets a unique_ptr close the client, so each return from tool_main releases it.
struct ClientClose {
    void operator()(zv_repo_client *client) const { zv_repo_close(client); }
};

} // namespace

namespace {

// Options come first, so that --help and usage errors work without setting up the libraries. Then
// the client is made, and Get does the rest.
int tool_main(int argc, char **argv)
{
    Options options;
    int status = parse_options(argc, argv, options);
    if (status >= 0)
        return status;
    zv_repo_client *made = nullptr;
    int result = zv_repo_new(&made);
    // Takes ownership before the result is looked at, so a client that came with a failure is
    // still closed. unique_ptr does not call its deleter for a null pointer.
    std::unique_ptr<zv_repo_client, ClientClose> client(made);
    if (result != ZV_REPO_OK) {
        print_error(result == ZV_REPO_INIT ? "Cannot initialise libsodium or libcurl"
                                           : "Memory ran out");
        return kExitFailure;
    }
    return Get(options, client.get()).run();
}

} // namespace

#ifdef ZV_GET_IN_ZVD
// zvd runs zvget's forms for its clients with zvget's own code.
int zvget_main(int argc, char **argv) { return tool_main(argc, argv); }
#else
// Only the standalone tool runs under guarded_main. zvget_main calls tool_main directly, so an
// exception from it reaches the caller in zvd.
int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
#endif
