// Fuzz target: zv_install_pkg on any bytes as a package archive, into user
// 1000's live istore inside the target's sandbox (fuzz_sandbox.h). Besides
// the sanitizers' findings it checks after every input that:
// - the result is one of the documented 0 to 5;
// - nothing outside that user's index, store and links trees changed,
//   and /tmp holds nothing but the input (the manifest copy is gone);
// - the store holds only directories, regular files and symbolic links,
//   and the links tree only directories and symbolic links, none with a
//   set-user-ID, set-group-ID or sticky bit.
// The store and links trees are emptied between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_sandbox.h"
#include "zarvane.h"

namespace {

const char *const kArchive = "/tmp/pkg.tar.gz";
const char *const kStore = "/zarvane/usr/store/1000";
const char *const kLinks = "/zarvane/usr/links/1000";

zv_context g_ctx;
std::vector<std::string> g_outside;

std::vector<std::string> outside()
{
    return zvfuzz::listing("/zarvane", {"usr/store/1000", "usr/links/1000", "usr/index/1000"});
}

void check_tree(const char *root, bool links_tree)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            std::abort();
        // A package's own symbolic links are stored as links, never followed.
        bool fine = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ||
                    (!links_tree && S_ISREG(st.st_mode));
        if (!fine || (!S_ISLNK(st.st_mode) && (st.st_mode & 07000))) {
            std::fprintf(stderr, "zarvane fuzz: unexpected entry %s (mode 0%o)\n",
                         it->path().c_str(), static_cast<unsigned>(st.st_mode));
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    zvfuzz::enter_sandbox(*argc, *argv);
    ::tzset();
    for (const char *dir : {"/zarvane/usr", "/zarvane/usr/index", "/zarvane/usr/store",
                            "/zarvane/usr/links"})
        if (::mkdir(dir, 0700) != 0)
            zvfuzz::refuse(dir);
    if (zv_init_user(1000, false) != 0 || zv_init_live_context(&g_ctx, ZV_SCOPE_USR, 1000) != 0)
        zvfuzz::refuse("cannot create the istore of user 1000");
    g_outside = outside();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        int fd = ::open(kArchive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size))
            std::abort();
        ::close(fd);
    }
    int rc = zv_install_pkg(&g_ctx, kArchive);
    if (rc < 0 || rc > 5) {
        std::fprintf(stderr, "zarvane fuzz: install result %d\n", rc);
        std::abort();
    }
    std::vector<std::string> now = outside();
    if (now != g_outside)
        zvfuzz::escape("installation wrote outside the istore", g_outside, now);
    std::vector<std::string> tmp = zvfuzz::listing("/tmp");
    if (tmp != std::vector<std::string>{"pkg.tar.gz"})
        zvfuzz::escape("installation left something in /tmp", {"pkg.tar.gz"}, tmp);
    check_tree(kStore, false);
    check_tree(kLinks, true);

    zvfuzz::clear_dir(kStore);
    zvfuzz::clear_dir(kLinks);
    return 0;
}
