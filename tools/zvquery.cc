// zvquery: answers questions about what is installed. It only reads: no
// lock is taken and no root is needed where the files are readable.
//
//   zvquery [-s | -u UID] -l        the packages of an istore
//   zvquery [-s | -u UID] -o PATH   the package owning a path of the links tree or store
//   zvquery [-s | -u UID] -L PKG    the files of a merged package
//   zvquery [-s | -u UID] -I PKG    the manifest of a merged package
//   zvquery [-s | -u UID] -k [PKG...]  verify merged packages against their records
//   zvquery -i ARCHIVE              the manifest of a package file
// --json gives -l, -L, -I, -k and -i as one JSON document.
//
// A question without an answer is one line on standard error and exit 1.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "answer_texts.h"
#include "guarded_main.h"
#include "operand_file.h"
#include "current_index.h"
#include "base/help_line.h"
#include "base/line_safe.h"
#include "domain/index_name.h"
#include "domain/package_archive.h"
#include "cli.h"
#include "istore.h"
#include "package_record.h"
#include "query.h"
#include "tool_output.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "zarvane.h"

using namespace zvtools;

namespace {

constexpr const char *kTool = "zvquery";

void print_help()
{
    std::printf("%s: Show what is installed in an istore\n", kTool);
    std::printf("usage: %s [-hv] [--json] [-s | -u UID] {-l | -o PATH | -L PKG | -I PKG | -k [PKG...] | --history}"
                " | -i ARCHIVE\n",
                kTool);
    std::printf("\n");
    zv::print_help_option("{-h --help}", "Show this message");
    zv::print_help_option("{-v --version}", "Show the current version");
    zv::print_help_option("{-l --list}", "List the merged packages as \"repo/name version\"");
    zv::print_help_option("{-o --owner} PATH", "Name the package that a path of the links tree or the store belongs to");
    zv::print_help_option("{-L --files} PKG", "List the files of a merged package (PKG: NAME or REPO/NAME)");
    zv::print_help_option("{-I --package-info} PKG", "Show the manifest, size and file count of a merged package");
    zv::print_help_option("{-k --verify} [PKG...]", "Check the files of merged packages (all by default)");
    zv::print_help_option("{-i --info} ARCHIVE", "Show the manifest of a package archive");
    zv::print_help_option("{--history}", "List the committed changes, oldest first");
    zv::print_help_option("{--json}", "Answer -l, -L, -I, -k, --history or -i as one JSON document");
    zv::print_help_option("{-s --system}", "Ask about the system istore");
    zv::print_help_option("{-u --uid} UID", "Ask about the istore of UID (default: yours)");
}

int no_answer(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int no_answer(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_error_v(fmt, ap);
    va_end(ap);
    return kExitFailure;
}

struct Index {
    zv_index idx{};
    ~Index() { zv_free_index(&idx); }
};

// Reads the index file that the index directory's `current` link names,
// as the tools read a user's index when they may run as root: within the
// read budget of one command over a user istore (none for the system's).
bool read_current_index(const zv_context &ctx, const std::string &where, std::string &text)
{
    std::string target;
    zv::ReadBudget budget = ctx.scope == ZV_SCOPE_USR ? zv::ReadBudget::user_istore()
                                                      : zv::ReadBudget::unlimited();
    const std::size_t limit = zvtools::index_read_limit(budget);
    switch (zvtools::read_current_index(ctx.index, budget, text, target)) {
    case zvtools::CurrentIndex::Read: return true;
    case zvtools::CurrentIndex::NoDirectory:
        no_answer("%s has no index (%s does not exist)", where.c_str(), ctx.index);
        break;
    case zvtools::CurrentIndex::BadDirectory:
        no_answer("cannot read the index of %s (%s: %s)", where.c_str(), ctx.index,
                  errno == ELOOP ? "not a directory" : std::strerror(errno));
        break;
    case zvtools::CurrentIndex::NoLink:
        no_answer("%s has no index (%s/current does not exist)", where.c_str(), ctx.index);
        break;
    case zvtools::CurrentIndex::NotALink:
        no_answer("cannot read the index of %s (%s/current is not a link to an index file)",
                  where.c_str(), ctx.index);
        break;
    case zvtools::CurrentIndex::NotAnIndexFile:
        no_answer("cannot read the index of %s (%s/current does not name an index file of "
                  "that directory)",
                  where.c_str(), ctx.index);
        break;
    case zvtools::CurrentIndex::CannotOpen:
    case zvtools::CurrentIndex::CannotRead:
        no_answer("cannot read the index of %s (%s/%s: %s)", where.c_str(), ctx.index,
                  target.c_str(), std::strerror(errno));
        break;
    case zvtools::CurrentIndex::NotRegular:
        no_answer("cannot read the index of %s (%s/%s is not a regular file)", where.c_str(),
                  ctx.index, target.c_str());
        break;
    case zvtools::CurrentIndex::TooLarge:
        no_answer("cannot read the index of %s (%s/%s is larger than %zu MiB)", where.c_str(),
                  ctx.index, target.c_str(), limit >> 20);
        break;
    }
    return false;
}

// The packages of the current index, sorted by repository and name in
// byte order. False after a message when the index cannot be read.
bool read_packages(const zv_context &ctx, const std::string &where,
                   std::vector<zvquery::Listed> &out)
{
    std::string text;
    if (!read_current_index(ctx, where, text))
        return false;
    zv::UniqueFile file(::fmemopen(text.data(), text.size(), "r"));
    if (!file) {
        no_answer("cannot read the index of %s: out of memory", where.c_str());
        return false;
    }
    Index index;
    if (zv_parse_index(&index.idx, file.get()) != 0) {
        no_answer("cannot read the index of %s: out of memory", where.c_str());
        return false;
    }
    for (size_t i = 0; i < index.idx.count; ++i) {
        const zv_index_entry &e = index.idx.entries[i];
        out.push_back({e.repo, e.name, e.version});
    }
    std::sort(out.begin(), out.end(), [](const zvquery::Listed &a, const zvquery::Listed &b) {
        return a.repo != b.repo ? a.repo < b.repo : a.name < b.name;
    });
    return true;
}

int list_packages(const zv_context &ctx, const std::string &where, bool json)
{
    std::vector<zvquery::Listed> packages;
    if (!read_packages(ctx, where, packages))
        return kExitFailure;
    if (json) {
        zvquery::print_list_json(packages);
        return kExitOk;
    }
    // An empty istore lists nothing: that is an answer, not a failure.
    for (const zvquery::Listed &p : packages)
        std::fputs(zvquery::listed_line(p).c_str(), stdout);
    return kExitOk;
}

// The components of a path, "." dropped.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

// Whether `path` lies strictly below `dir`.
bool below(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// Whether `path` is `dir` or one of the directories that lead to it.
bool leads_to(const std::string &path, const std::string &dir)
{
    return path.empty() || (dir + "/").compare(0, path.size() + 1, path + "/") == 0;
}

// The package that owns PATH: its links are followed, one component at a
// time, only while they stay inside the links tree; the first path below
// the store that is reached names the package (store/REPO/NAME/NAME-VERSION
// or anything below it), and from there nothing is followed and nothing
// may climb out. So a path inside a version directory names its package,
// and no link can make zvquery read or name anything outside the trees.
int find_owner(const zv_context &ctx, const std::string &where, const char *path)
{
    const std::string links = ctx.links;
    const std::string store = ctx.store;
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        zv::Path cwd;
        if (!::getcwd(cwd.data(), zv::Path::capacity))
            return no_answer("%s: %s", path, std::strerror(errno));
        cwd.resync();
        start = std::string(cwd.c_str()) + "/" + start;
    }
    // The components still to walk, the next one last.
    std::vector<std::string> todo = components(start);
    std::reverse(todo.begin(), todo.end());
    std::string at;
    int hops = 0;
    const char *not_in_store = "%s is not a link into the store of %s";
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (below(at, store)) {
            // Inside the store: plain names only, and never a link.
            if (part == "..")
                return no_answer(not_in_store, path, where.c_str());
            at += "/" + part;
            continue;
        }
        if (part == "..") {
            at = at.substr(0, at.rfind('/'));
            continue;
        }
        std::string next = at + "/" + part;
        if (below(next, store) || leads_to(next, links) || leads_to(next, store)) {
            at = next;
            continue;
        }
        if (!below(next, links))
            return no_answer(hops == 0 ? "%s is neither in the links tree nor in the store of %s"
                                       : not_in_store,
                             path, where.c_str());
        // One look at the entry tells a link from anything else and reads
        // its target: the user may swap it between two looks.
        zv::Path target;
        ssize_t n = ::readlink(next.c_str(), target.data(), zv::Path::capacity - 1);
        if (n < 0 && errno == EINVAL) {
            at = next;
            continue;
        }
        if (n < 0)
            return no_answer("%s: %s", path, std::strerror(errno));
        target.data()[n] = '\0';
        target.resync();
        // As many links as the kernel would follow on one lookup.
        if (++hops > 40)
            return no_answer("%s: %s", path, std::strerror(ELOOP));
        std::vector<std::string> more = components(target.c_str());
        todo.insert(todo.end(), more.rbegin(), more.rend());
        if (target.c_str()[0] == '/')
            at.clear();
    }
    if (!below(at, store))
        return no_answer("%s is not a link of the links tree", path);
    std::vector<std::string> parts = components(at.substr(store.size() + 1));
    if (parts.size() < 3)
        return no_answer(not_in_store, path, where.c_str());
    const std::string &repo = parts[0], &name = parts[1], &version_dir = parts[2];
    const char *version = zv::version_in_dir_name(version_dir.c_str(), name.c_str());
    if (!version)
        return no_answer(not_in_store, path, where.c_str());
    std::fputs(zvquery::listed_line({repo, name, version}).c_str(), stdout);
    return kExitOk;
}

int show_archive(const char *archive_path, bool json)
{
    // Opened as zvpkg opens its operands: a FIFO must not hang the query.
    zv::UniqueFd fd;
    int error = 0;
    switch (open_operand(archive_path, fd, error)) {
    case OpenResult::Ok: break;
    case OpenResult::NotRegular: return no_answer("%s is not a regular file", archive_path);
    case OpenResult::CannotOpen:
        if (error == ENOENT)
            return no_answer("%s does not exist", archive_path);
        [[fallthrough]];
    default: return no_answer("%s cannot be opened (%s)", archive_path, std::strerror(error));
    }
    PackageRecord pkg;
    zv::ManifestRead read = zv::read_package_manifest_fd(fd.get(), pkg.get());
    if (read != zv::ManifestRead::Ok)
        return no_answer("%s %s", archive_path, zv::manifest_read_text(read));
    if (json)
        zvquery::print_manifest_json(*pkg);
    else
        zv_show_pkg_props(&*pkg);
    return kExitOk;
}

// What the command line asks, once parsed and checked for usage errors.
struct Settings {
    char question = 0;               // 'l', 'o', 'L', 'I', 'k' or 'i'
    const char *operand = nullptr;   // -o's PATH, -L's and -I's PKG, -i's ARCHIVE
    std::vector<const char *> packages; // -k's PKG...
    bool json = false;
    bool system = false;
    std::optional<uint32_t> uid;     // -u's UID
};

// Parses the command line into `settings`. Returns the exit status when
// the tool is done already (help, version, a usage error).
std::optional<int> parse_args(int argc, char **argv, Settings &settings)
{
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"list", no_argument, nullptr, 'l'},
        {"owner", required_argument, nullptr, 'o'},
        {"info", required_argument, nullptr, 'i'},
        {"system", no_argument, nullptr, 's'},
        {"uid", required_argument, nullptr, 'u'},
        {"files", required_argument, nullptr, 'L'},
        {"package-info", required_argument, nullptr, 'I'},
        {"verify", no_argument, nullptr, 'k'},
        {"json", no_argument, nullptr, 'J'},
        {"history", no_argument, nullptr, 'H'},
        {nullptr, 0, nullptr, 0},
    };
    bool help = false, version = false;
    const char *uid_text = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hvlo:i:su:L:I:k", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h': help = true; continue;
        case 'J': settings.json = true; continue;
        case 'v': version = true; continue;
        case 's': settings.system = true; continue;
        case 'u': uid_text = optarg; continue;
        case 'l':
        case 'o':
        case 'i':
        case 'L':
        case 'I':
        case 'k':
        case 'H':
            if (settings.question)
                return usage_error(kTool, "one question at a time: -l, -o, -L, -I, -k or -i");
            settings.question = static_cast<char>(c);
            settings.operand = optarg;
            continue;
        default: return getopt_error(kTool, c, argv);
        }
    }
    if (help) {
        print_help();
        return kExitOk;
    }
    if (version) {
        print_version(kTool);
        return kExitOk;
    }
    if (optind < argc && settings.question != 'k')
        return usage_error(kTool, "unexpected operand '%s'", argv[optind]);
    if (!settings.question)
        return usage_error(kTool, "no question given (use -l, -o, -L, -I, -k or -i)");
    if (settings.json && settings.question == 'o')
        return usage_error(kTool, "--json answers -l, -L, -I, -k and -i");
    if (settings.system && uid_text)
        return usage_error(kTool, "-s and -u exclude each other");
    if (settings.question == 'i' && (settings.system || uid_text))
        return usage_error(kTool, "-i reads a package file and takes no istore");
    if (uid_text) {
        settings.uid = parse_uid(uid_text);
        if (!settings.uid)
            return usage_error(kTool, "'%s' %s", uid_text, uid_refusal(uid_text));
    }
    settings.packages.assign(argv + optind, argv + argc);
    return std::nullopt;
}

// Answers the question about the istore that `settings` names.
int ask_istore(const Settings &settings)
{
    int scope = settings.system ? ZV_SCOPE_SYS : ZV_SCOPE_USR;
    uint32_t uid = 0;
    if (settings.uid) {
        uid = *settings.uid;
    } else if (!settings.system) {
        std::optional<uint32_t> acting = acting_uid();
        if (!acting)
            return no_answer("SUDO_UID '%s' %s; cannot tell whose istore to read",
                             std::getenv("SUDO_UID"), uid_refusal(std::getenv("SUDO_UID")));
        uid = *acting;
    }
    // Without root only one's own istore and the system's can be read; the
    // directory modes would refuse another's with a bare "Permission
    // denied".
    if (scope == ZV_SCOPE_USR && !running_as_root() && uid != ::getuid())
        return no_answer("the istore of uid %u is not yours; only root may read another user's "
                         "istore",
                         uid);
    if (scope == ZV_SCOPE_USR && uid < kFirstUserUid)
        return no_answer("uid %u has no user istore (user istores start at uid %u); use -s for "
                         "the system istore",
                         uid, kFirstUserUid);
    zv_context ctx;
    zv_init_live_context(&ctx, scope, uid);
    std::string where = istore_label(scope, uid);
    if (settings.question == 'l')
        return list_packages(ctx, where, settings.json);
    const zvquery::Asked asked{ctx, where, settings.json};
    switch (settings.question) {
    case 'L': return zvquery::list_files(asked, settings.operand);
    case 'I': return zvquery::show_info(asked, settings.operand);
    case 'k': {
        std::vector<zvquery::Listed> all;
        if (settings.packages.empty() && !read_packages(ctx, where, all))
            return kExitFailure;
        return zvquery::verify(asked, settings.packages, all);
    }
    case 'H': return zvquery::show_history(asked);
    default: return find_owner(ctx, where, settings.operand);
    }
}

} // namespace

namespace {

int tool_main(int argc, char **argv)
{
    Settings settings;
    if (std::optional<int> done = parse_args(argc, argv, settings))
        return *done;
    if (settings.question == 'i')
        return show_archive(settings.operand, settings.json);
    return ask_istore(settings);
}

} // namespace

int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
