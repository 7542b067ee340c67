/*
 * Carries one request to the daemon and plays its answer back on the tool's own output. A caller
 * either lets run_through_zvd connect, or brings a socket from connect_to_zvd straight to
 * exchange_with_zvd. The exchange adds a description of the client's terminals to the request,
 * sends it with the descriptors, and then reads frames until one of them, or a failure, decides
 * the exit status.
 */
#include "zvd_client.h"

#include <cerrno>
#include <clocale>
#include <langinfo.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "cli.h"
#include "tool_output.h"
#include "zvd_wire.h"

namespace zvtools {
namespace {

// The status for a refusal or a failed exchange; a status the daemon reports is returned
// unchanged.
constexpr int kFailure = 1;

// What the daemon draws for: the client's terminals, their width and
// NO_COLOR, as the tool would have seen them.
void describe_output(zvd::Request &request)
{
    request.out_terminal = ::isatty(STDOUT_FILENO) == 1;
    request.err_terminal = ::isatty(STDERR_FILENO) == 1;
    // The width is that of standard error. When that is no terminal the ioctl fails and `columns`
    // keeps the value it came with, 0 by default.
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0)
        request.columns = ws.ws_col;
    const char *no_colour = std::getenv("NO_COLOR");
    request.no_color = no_colour && *no_colour;
    // Takes the character set from the user's environment; without it nl_langinfo would describe
    // the "C" locale.
    std::setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    request.utf8 = codeset && std::strcmp(codeset, "UTF-8") == 0;
}

} // namespace

// The result may point into the environment, so it must not be kept across a change of ZV_SOCKET.
const char *zvd_socket_path()
{
    const char *path = std::getenv("ZV_SOCKET");
    return path && *path ? path : kZvdSocket;
}

zv::UniqueFd connect_to_zvd()
{
    const char *path = zvd_socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because strcpy also writes the closing NUL: with
    // the 108 bytes Linux has, 107 characters fit.
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return zv::UniqueFd();
    }
    std::strcpy(addr.sun_path, path);
    zv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fd.reset();
    return fd;
}

void say_zvd_unreachable(const char *tool, const char *example, int error)
{
    // With an example the sentence reads "run it through sudo, for example 'sudo zvpkg -f PKG', or
    // have zvd"; with null that part drops out.
    const std::string sudo = example ? std::string(", for example '") + example + "'" : "";
    print_error("%s needs root to change /zarvane; run it through sudo%s, or have zvd, which "
                "changes a user's own istore, started (as root: systemctl enable --now "
                "zvd.socket); it cannot be reached at %s (%s)",
                tool, sudo.c_str(), zvd_socket_path(), std::strerror(error));
}

int run_through_zvd(const char *tool, const char *example, zvd::Request request,
                    const std::vector<int> &files)
{
    zv::UniqueFd socket = connect_to_zvd();
    if (!socket) {
        // A call put between the connect and this line could overwrite errno, which supplies the
        // reason in the message.
        say_zvd_unreachable(tool, example, errno);
        return kFailure;
    }
    return exchange_with_zvd(tool, socket.get(), std::move(request), files);
}

int exchange_with_zvd(const char *tool, int socket, zvd::Request request,
                      const std::vector<int> &files)
{
    const char *path = zvd_socket_path();
    // `request` is this function's own copy, so whatever the caller put in the output fields is
    // replaced here.
    describe_output(request);
    // A connection zvd turns away at once may be closed before the request
    // is sent: its refusal is still there to be read.
    const int send_error = zvd::send_frame(socket, zvd::encode_request(request), files);
    // Output frames keep the loop going; it ends through a return, on an exit status, a refusal or
    // a failure.
    for (;;) {
        std::string payload;
        zvd::ReadResult read = zvd::read_frame(socket, -1, payload);
        // A failed send is reported only once reading fails as well, so a refusal that did arrive
        // is shown instead of the send error.
        if (read != zvd::ReadResult::Ok && send_error != 0) {
            print_error("Cannot send the request to zvd at %s: %s", path,
                        std::strerror(send_error));
            return kFailure;
        }
        if (read != zvd::ReadResult::Ok) {
            print_error("zvd ended the connection before it said how the request ended: %s",
                        zvd::read_result_text(read));
            return kFailure;
        }
        zvd::Decoded decoded;
        std::optional<zvd::Reply> reply = zvd::decode_reply(payload, decoded);
        // Tested apart from the other faults because decode_reply leaves `why` empty for it and
        // gives the version number instead.
        if (!reply && decoded.fault == zvd::Fault::Version) {
            print_error("%s", zvd::version_mismatch_line("zvd", decoded.version).c_str());
            return kFailure;
        }
        if (!reply) {
            print_error("zvd sent a frame %s cannot read: %s", tool, decoded.why.c_str());
            return kFailure;
        }
        switch (reply->kind) {
        // The bytes are already drawn for this terminal, so they go out without a mark. A failed
        // write is ignored and reading goes on towards the exit status.
        case zvd::ReplyKind::Out:
            (void)zv::write_all(STDOUT_FILENO, reply->data.data(), reply->data.size());
            break;
        case zvd::ReplyKind::Err:
            (void)zv::write_all(STDERR_FILENO, reply->data.data(), reply->data.size());
            break;
        // Passed as an argument to "%s", so a percent sign in the refusal is printed and not taken
        // as a format.
        case zvd::ReplyKind::Refused: print_error("%s", reply->data.c_str()); return kFailure;
        case zvd::ReplyKind::Exit: return reply->status;
        }
    }
}

} // namespace zvtools
