// Fuzz target: zv_restore_istore on any bytes as a backup, into the target
// /zarvane/target/t inside the target's sandbox (fuzz_sandbox.h). Before
// every input the target holds two planted symbolic links leading out of
// it, into /zarvane/outside: a restore must never write through them.
// Besides the sanitizers' findings it checks after every input that:
// - the result is one of the documented 0 to 2;
// - nothing outside the target changed (/zarvane/outside stays empty),
//   and /tmp holds nothing but the input;
// - the target holds only directories, regular files without set-user-ID,
//   set-group-ID or sticky bits, and symbolic links (the backup's, and the
//   planted ones with their targets unchanged).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_sandbox.h"
#include "zarvane.h"

namespace {

const char *const kArchive = "/tmp/backup.tar.gz";
const char *const kTarget = "/zarvane/target/t";
const char *const kLinksDir = "/zarvane/target/t/1000/links";

std::vector<std::string> g_outside;

void plant()
{
    std::error_code ec;
    std::filesystem::create_directories(kLinksDir, ec);
    if (ec || ::symlink("/zarvane/outside", "/zarvane/target/t/1000/links/dir-link") != 0 ||
        ::symlink("/zarvane/outside/victim", "/zarvane/target/t/1000/links/file-link") != 0)
        zvfuzz::refuse("cannot plant the links");
}

void check_target()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(kTarget, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            std::abort();
        if (S_ISLNK(st.st_mode)) {
            // Links of the backup are restored as links; the planted ones
            // keep their targets.
            std::string name = it->path().filename().string();
            if (it->path().parent_path() == kLinksDir &&
                (name == "dir-link" || name == "file-link")) {
                char target[64] = {};
                ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
                const char *want = name == "dir-link" ? "/zarvane/outside" : "/zarvane/outside/victim";
                if (n < 0 || std::string(target) != want)
                    std::abort();
            }
            continue;
        }
        if (!(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) || (st.st_mode & 07000)) {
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
    if (::mkdir("/zarvane/outside", 0755) != 0)
        zvfuzz::refuse("/zarvane/outside");
    plant();
    g_outside = zvfuzz::listing("/zarvane", {"target"});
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
    int rc = zv_restore_istore(kArchive, "/zarvane/target", "t");
    if (rc < 0 || rc > 2) {
        std::fprintf(stderr, "zarvane fuzz: restore result %d\n", rc);
        std::abort();
    }
    std::vector<std::string> now = zvfuzz::listing("/zarvane", {"target"});
    if (now != g_outside)
        zvfuzz::escape("restore wrote outside its target", g_outside, now);
    std::vector<std::string> tmp = zvfuzz::listing("/tmp");
    if (tmp != std::vector<std::string>{"backup.tar.gz"})
        zvfuzz::escape("restore wrote into /tmp", {"backup.tar.gz"}, tmp);
    check_target();

    zvfuzz::clear_dir("/zarvane/target");
    plant();
    return 0;
}
