/*
 * Provides the daemon's listening Unix socket, either inherited from systemd or bound here. To
 * bind one, bind_socket checks the path's length, prepares the run directory for the default path,
 * clears a dead socket and then binds, opens the mode and listens. A step that fails ends the work
 * with an empty descriptor and the reason in `why`.
 */
#include "listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zvd {
namespace {

constexpr const char *kRunDir = "/run/zarvane";
constexpr int kBacklog = 128;

// Reads errno, so call it before anything else can change it.
std::string failed(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// /run/zarvane as root's own 0755 directory: made when missing, and one
// that is not a directory of root's is refused.
bool prepare_run_dir(std::string &why)
{
    // EEXIST says nothing of what stands there; the open and fstat below judge that.
    if (::mkdir(kRunDir, 0755) != 0 && errno != EEXIST) {
        why = failed(std::string("Cannot create ") + kRunDir);
        return false;
    }
    // O_NOFOLLOW refuses a link in the directory's place, and the owner check and fchmod work on
    // this descriptor, so they concern the same directory.
    zv::UniqueFd dir(::open(kRunDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0) {
        why = std::string(kRunDir) + " is not a directory of root's";
        return false;
    }
    // mkdir's mode is cut by the umask: under 077 a new directory comes out 0700 and is widened
    // here. The mask 07777 also catches extra bits such as 01755.
    if ((st.st_mode & 07777) != 0755 && ::fchmod(dir.get(), 0755) != 0) {
        why = failed(std::string("Cannot make ") + kRunDir + " mode 0755");
        return false;
    }
    return true;
}

// A socket at the path that nobody listens on is a leftover.
bool clear_leftover(const sockaddr_un &addr, std::string &why)
{
    // lstat sees a link itself, not its target, so a link to a socket is refused as well.
    struct stat st;
    if (::lstat(addr.sun_path, &st) != 0) {
        if (errno == ENOENT)
            return true;
        why = failed(std::string("Cannot examine ") + addr.sun_path);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        why = std::string(addr.sun_path) + " exists and is not a socket";
        return false;
    }
    // A socket's file stays when its process ends, so its presence proves nothing; a connection
    // that succeeds shows a live listener.
    zv::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        why = std::string("Another zvd listens on ") + addr.sun_path;
        return false;
    }
    if (::unlink(addr.sun_path) != 0 && errno != ENOENT) {
        why = failed(std::string("Cannot remove the old socket ") + addr.sun_path);
        return false;
    }
    return true;
}

} // namespace

zv::UniqueFd activated_socket()
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    // Worked out before the variables are removed, since `pid` and `fds` point into the
    // environment. The PID check skips variables inherited from a parent they were meant for.
    const bool ours = pid && fds && std::strtol(pid, nullptr, 10) == ::getpid() &&
                      std::strtol(fds, nullptr, 10) >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return zv::UniqueFd();
    // Passed descriptors start at 3; with LISTEN_FDS=2 only the first is taken. The caller owns it
    // from here.
    constexpr int kFirst = 3;
    ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
    return zv::UniqueFd(kFirst);
}

zv::UniqueFd bind_socket(const std::string &path, bool default_path, std::string &why)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The closing NUL needs a place too: with Linux's 108-byte sun_path the longest path is 107
    // bytes.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        why = "The socket path '" + path + "' is empty or too long";
        return zv::UniqueFd();
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (default_path && !prepare_run_dir(why))
        return zv::UniqueFd();
    // Must come before bind, which fails on a path that exists.
    if (!clear_leftover(addr, why))
        return zv::UniqueFd();
    zv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = failed("Cannot make a socket");
        return fd;
    }
    // Every user may connect: who they are is the kernel's word, checked
    // for each connection.
    const mode_t old = ::umask(0111);
    // A socket file is created as 0777 less the umask, so 0111 gives 0666 from the start. The
    // umask belongs to the whole process, so it is put back right after.
    const bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), kBacklog) != 0) {
        why = failed("Cannot listen on " + path);
        return zv::UniqueFd();
    }
    return fd;
}

} // namespace zvd
