// zvquery: answers questions about what is installed. It only reads: no
// lock is taken and no root is needed where the files are readable.
//
//   zvquery [-s | -u UID] -l        the packages of an istore
//   zvquery [-s | -u UID] -o PATH   the package owning a link of the links tree
//   zvquery -i ARCHIVE              the manifest of a package file
//
// A question without an answer is one line on standard error and exit 1.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive_copy.h"
#include "base/help_line.h"
#include "base/package_archive.h"
#include "cli.h"
#include "istore.h"
#include "package_record.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "base/version_dir.h"
#include "zarvane.h"

using namespace zvtools;

namespace {

constexpr const char *kTool = "zvquery";

void print_help()
{
    std::printf("%s: Show what is installed in an istore\n", kTool);
    std::printf("usage: %s [-hv] [-s | -u UID] {-l | -o PATH} | -i ARCHIVE\n", kTool);
    std::printf("\n");
    zv::print_help_option("{-h --help}", "Show this message");
    zv::print_help_option("{-v --version}", "Show the current version");
    zv::print_help_option("{-l --list}", "List the merged packages as \"repo/name version\"");
    zv::print_help_option("{-o --owner} PATH", "Name the package that a link of the links tree belongs to");
    zv::print_help_option("{-i --info} ARCHIVE", "Show the manifest of a package archive");
    zv::print_help_option("{-s --system}", "Ask about the system istore");
    zv::print_help_option("{-u --uid} UID", "Ask about the istore of UID (default: yours)");
}

int no_answer(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int no_answer(const char *fmt, ...)
{
    std::fprintf(stderr, "%s: ", kTool);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return kExitFailure;
}

struct Index {
    zv_index idx{};
    ~Index() { zv_free_index(&idx); }
};

// Opens the index file that the index directory's `current` link names.
// The directory and `current` belong to the istore's user, and zvquery may
// run as root: the link is read as text and must name a bare index file
// of that directory ("index-..."), which is opened without following a
// link and must be a regular file, so no other file (nor a FIFO, which
// would block) is read in its place.
zv::UniqueFile open_current_index(const zv_context &ctx, const std::string &where)
{
    zv::UniqueFd dir(::open(ctx.index, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT)
            no_answer("%s has no index (%s does not exist)", where.c_str(), ctx.index);
        else
            no_answer("cannot read the index of %s (%s: %s)", where.c_str(), ctx.index,
                      errno == ELOOP ? "not a directory" : std::strerror(errno));
        return {};
    }
    char target[256];
    ssize_t n = ::readlinkat(dir.get(), "current", target, sizeof target);
    if (n < 0) {
        if (errno == ENOENT)
            no_answer("%s has no index (%s/current does not exist)", where.c_str(), ctx.index);
        else
            no_answer("cannot read the index of %s (%s/current is not a link to an index file)",
                      where.c_str(), ctx.index);
        return {};
    }
    size_t length = static_cast<size_t>(n);
    if (length < sizeof target)
        target[length] = '\0';
    if (length >= sizeof target || length <= 6 || std::strncmp(target, "index-", 6) != 0 ||
        std::strchr(target, '/')) {
        no_answer("cannot read the index of %s (%s/current does not name an index file of "
                  "that directory)",
                  where.c_str(), ctx.index);
        return {};
    }
    zv::UniqueFd fd(::openat(dir.get(), target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        no_answer("cannot read the index of %s (%s/%s: %s)", where.c_str(), ctx.index, target,
                  std::strerror(errno));
        return {};
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        no_answer("cannot read the index of %s (%s/%s is not a regular file)", where.c_str(),
                  ctx.index, target);
        return {};
    }
    zv::UniqueFile file(::fdopen(fd.get(), "r"));
    if (file)
        (void)fd.release();
    else
        no_answer("cannot read the index of %s: out of memory", where.c_str());
    return file;
}

int list_packages(const zv_context &ctx, const std::string &where)
{
    zv::UniqueFile file = open_current_index(ctx, where);
    if (!file)
        return kExitFailure;
    Index index;
    if (zv_parse_index(&index.idx, file.get()) != 0)
        return no_answer("cannot read the index of %s: out of memory", where.c_str());
    if (index.idx.count == 0)
        return no_answer("no package is merged in %s", where.c_str());
    for (size_t i = 0; i < index.idx.count; ++i) {
        const zv_index_entry &e = index.idx.entries[i];
        std::printf("%s/%s %s\n", e.repo, e.name, e.version);
    }
    return kExitOk;
}

// Splits "a/b/c" into its components; false when one is "." or "..",
// so that a target cannot climb out of the store it seems to be in.
bool plain_components(const std::string &path, std::vector<std::string> &parts)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "." || part == "..")
            return false;
        if (!part.empty())
            parts.push_back(part);
        start = slash + 1;
    }
    return true;
}

int find_owner(const zv_context &ctx, const std::string &where, const char *path)
{
    struct stat st;
    if (::lstat(path, &st) != 0)
        return no_answer("%s: %s", path, std::strerror(errno));
    if (!S_ISLNK(st.st_mode))
        return no_answer("%s is not a link of the links tree", path);
    zv::Path target;
    ssize_t n = ::readlink(path, target.data(), zv::Path::capacity - 1);
    if (n < 0)
        return no_answer("%s: %s", path, std::strerror(errno));
    target.data()[n] = '\0';
    target.resync();

    std::string resolved = target.c_str();
    if (resolved.empty() || resolved[0] != '/') {
        // A relative target is read from the link's own directory.
        std::string dir = path;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
        resolved = dir + "/" + resolved;
    }
    std::string store = std::string(ctx.store) + "/";
    std::vector<std::string> parts;
    // store/REPO/NAME/NAME-VERSION/file...
    if (resolved.compare(0, store.size(), store) != 0 ||
        !plain_components(resolved.substr(store.size()), parts) || parts.size() < 4)
        return no_answer("%s is not a link into the store of %s", path, where.c_str());
    const std::string &repo = parts[0], &name = parts[1], &version_dir = parts[2];
    const char *version = zv::version_in_dir_name(version_dir.c_str(), name.c_str());
    if (!version)
        return no_answer("%s is not a link into the store of %s", path, where.c_str());
    std::printf("%s/%s %s\n", repo.c_str(), name.c_str(), version);
    return kExitOk;
}

int show_archive(const char *archive_path)
{
    // Opened as zvpkg opens its operands: a FIFO must not hang the query.
    zv::UniqueFd fd;
    int error = 0;
    switch (open_operand(archive_path, fd, error)) {
    case CopyResult::Ok: break;
    case CopyResult::NotRegular: return no_answer("%s is not a regular file", archive_path);
    default: return no_answer("%s cannot be opened (%s)", archive_path, std::strerror(error));
    }
    PackageRecord pkg;
    zv::ManifestRead read = zv::read_package_manifest_fd(fd.get(), pkg.get());
    if (read != zv::ManifestRead::Ok)
        return no_answer("%s %s", archive_path, zv::manifest_read_text(read));
    zv_show_pkg_props(&*pkg);
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"list", no_argument, nullptr, 'l'},
        {"owner", required_argument, nullptr, 'o'},
        {"info", required_argument, nullptr, 'i'},
        {"system", no_argument, nullptr, 's'},
        {"uid", required_argument, nullptr, 'u'},
        {nullptr, 0, nullptr, 0},
    };
    bool help = false, version = false, system = false;
    const char *uid_text = nullptr;
    char question = 0;
    const char *operand = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hvlo:i:su:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h': help = true; continue;
        case 'v': version = true; continue;
        case 's': system = true; continue;
        case 'u': uid_text = optarg; continue;
        case 'l':
        case 'o':
        case 'i':
            if (question)
                return usage_error(kTool, "one question at a time: -l, -o or -i");
            question = static_cast<char>(c);
            operand = optarg;
            continue;
        case ':': return usage_error(kTool, "option '%s' needs an operand", argv[optind - 1]);
        default:
            return usage_error(kTool, "unknown option '%s'", unknown_option_text(argv, optind, optopt));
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
    if (optind < argc)
        return usage_error(kTool, "unexpected operand '%s'", argv[optind]);
    if (!question)
        return usage_error(kTool, "no question given (use -l, -o or -i)");
    if (system && uid_text)
        return usage_error(kTool, "-s and -u exclude each other");
    if (question == 'i') {
        if (system || uid_text)
            return usage_error(kTool, "-i reads a package file and takes no istore");
        return show_archive(operand);
    }

    int scope = system ? ZV_SCOPE_SYS : ZV_SCOPE_USR;
    uint32_t uid = 0;
    if (uid_text) {
        std::optional<uint32_t> parsed = parse_uid(uid_text);
        if (!parsed)
            return usage_error(kTool, "'%s' %s", uid_text, uid_refusal(uid_text));
        uid = *parsed;
    } else if (!system) {
        std::optional<uint32_t> acting = acting_uid();
        if (!acting)
            return no_answer("SUDO_UID '%s' %s; cannot tell whose istore to read",
                             std::getenv("SUDO_UID"), uid_refusal(std::getenv("SUDO_UID")));
        uid = *acting;
    }
    if (scope == ZV_SCOPE_USR && uid < kFirstUserUid)
        return no_answer("uid %u has no user istore (user istores start at uid %u); use -s for "
                         "the system istore",
                         uid, kFirstUserUid);
    zv_context ctx;
    zv_init_live_context(&ctx, scope, uid);
    std::string where = istore_label(scope, uid);
    if (question == 'l')
        return list_packages(ctx, where);
    return find_owner(ctx, where, operand);
}
