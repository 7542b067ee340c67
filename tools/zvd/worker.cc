#include "worker.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "base/line_safe.h"
#include "engine.h"
#include "operations.h"
#include "peer.h"
#include "received_file.h"
#include "relay.h"
#include "tool_output.h"
#include "zvd_protocol.h"
#include "zvd_wire.h"

namespace zvd {
namespace {

using zvtools::zvd::Decoded;
using zvtools::zvd::Fault;
using zvtools::zvd::ReadResult;
using zvtools::zvd::Reply;
using zvtools::zvd::ReplyKind;
using zvtools::zvd::Request;

volatile sig_atomic_t g_terminating = 0;
Relay *g_relay = nullptr;
// The client's connection while its request is read, else -1.
volatile sig_atomic_t g_reading_fd = -1;

// A worker still waiting for its request ends it at once: the reading
// half shut, the read ends as if the client had closed, and the worker
// says why instead of waiting out the read timeout.
void on_term(int)
{
    g_terminating = 1;
    if (g_reading_fd >= 0)
        ::shutdown(g_reading_fd, SHUT_RD);
}

// Asked before the commit: a change whose client is gone, or that SIGTERM
// reached, is aborted; once past here it completes.
bool may_commit()
{
    if (g_relay && g_relay->client_gone())
        return false;
    if (g_terminating) {
        zvtools::print_error("zvd is stopping: the change was aborted before its commit, and "
                             "nothing was changed");
        return false;
    }
    // From here on the change completes: SIGTERM no longer ends it.
    ::signal(SIGTERM, SIG_IGN);
    return true;
}

// The log line: uid, operation, packages, result.
// zvd's own standard error (-V), kept when the worker's is the client's.
int g_log_fd = -1;

void log_request(uint32_t uid, const char *op, const std::vector<std::string> &operands,
                 const std::string &result, bool verbose)
{
    std::string packages;
    for (const std::string &operand : operands) {
        if (packages.size() > 512) {
            packages += " ...";
            break;
        }
        // Appended piece by piece: g++ 12 at -O3 misreads "text" + string
        // as an overlapping copy (-Wrestrict).
        if (!packages.empty())
            packages += ' ';
        packages += zv::line_safe(operand.c_str());
    }
    const char *shown = packages.empty() ? "-" : packages.c_str();
    ::syslog(LOG_INFO, "uid %u %s %s: %s", uid, op, shown, result.c_str());
    if (verbose && g_log_fd >= 0)
        ::dprintf(g_log_fd, "zvd: uid %u %s %s: %s\n", uid, op, shown, result.c_str());
}

// Sends one refusal and says it in the log; the worker's exit status.
int refuse(int client, uint32_t uid, const char *op, const std::vector<std::string> &operands,
           const std::string &why, bool verbose)
{
    Reply reply{ReplyKind::Refused, why, 0};
    (void)zvtools::zvd::send_frame(client, zvtools::zvd::encode_reply(reply));
    log_request(uid, op, operands, "refused: " + why, verbose);
    return 1;
}

} // namespace

void install_worker_signals()
{
    struct sigaction term {};
    term.sa_handler = on_term;
    sigemptyset(&term.sa_mask);
    ::sigaction(SIGTERM, &term, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int serve_connection(zv::UniqueFd client, uint32_t uid, const Config &config, bool verbose)
{
    ::openlog("zvd", LOG_PID, LOG_DAEMON);
    // A refusal is written with a bound too: a client that reads nothing
    // holds up nobody.
    const timeval send_limit{static_cast<time_t>(config.write_timeout), 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    const int fd = client.get();
    g_log_fd = STDERR_FILENO;

    if (std::string why = refusal_of_user(uid, config); !why.empty())
        return refuse(fd, uid, "-", {}, why, verbose);

    std::string payload;
    std::vector<zv::UniqueFd> received;
    g_reading_fd = fd;
    if (g_terminating)
        ::shutdown(fd, SHUT_RD);
    ReadResult read = zvtools::zvd::read_frame(fd, static_cast<int>(config.read_timeout) * 1000,
                                               payload, &received, config.max_descriptors);
    g_reading_fd = -1;
    if (g_terminating)
        return refuse(fd, uid, "-", {},
                      "zvd is stopping: the request was not served, and nothing was changed",
                      verbose);
    if (read == ReadResult::Closed)
        return refuse(fd, uid, "-", {}, "the client closed the connection", verbose);
    if (read != ReadResult::Ok)
        return refuse(fd, uid, "-", {},
                      std::string("zvd refuses the request: ") +
                          zvtools::zvd::read_result_text(read),
                      verbose);
    Decoded decoded;
    std::optional<Request> request = zvtools::zvd::decode_request(payload, decoded);
    if (!request && decoded.fault == Fault::Version)
        return refuse(fd, uid, "-", {},
                      zvtools::zvd::version_mismatch_line("the client", decoded.version), verbose);
    if (!request)
        return refuse(fd, uid, "-", {}, "zvd refuses the request: " + decoded.why, verbose);
    const Request &r = *request;
    const char *op = zvtools::zvd::op_name(r.op);
    if (received.size() != zvtools::zvd::descriptors_of(r))
        return refuse(fd, uid, op, r.operands,
                      "zvd refuses the request: it names " +
                          std::to_string(zvtools::zvd::descriptors_of(r)) + " files, and " +
                          std::to_string(received.size()) + " descriptors came with it",
                      verbose);
    if (r.system && uid != 0)
        return refuse(fd, uid, op, r.operands,
                      "uid " + std::to_string(uid) +
                          " may change only its own istore through zvd; the system istore is root's",
                      verbose);
    if (!r.system && uid == 0)
        return refuse(fd, uid, op, r.operands,
                      "uid 0 has no user istore; root names the system istore", verbose);

    // Every file is copied before anything is locked.
    std::vector<zv::UniqueFd> copies;
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(config.copy_timeout) * 1000;
    for (size_t i = 0; i < received.size(); ++i) {
        zv::UniqueFd copy;
        std::string why;
        if (!copy_received(received[i].get(), config.max_package_size, deadline, copy, why))
            return refuse(fd, uid, op, r.operands,
                          "Cannot use " + zv::line_safe(r.operands[i].c_str()) + ": " + why,
                          verbose);
        copies.push_back(std::move(copy));
    }
    received.clear();

    zv::UniqueFd log_fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    g_log_fd = log_fd.get();
    Relay relay(fd, config.write_buffer, config.write_timeout);
    std::string why;
    if (!relay.start(r, why))
        return refuse(fd, uid, op, r.operands, "zvd cannot serve the request: " + why, verbose);
    g_relay = &relay;
    zvtools::set_commit_gate(may_commit);
    int status = 1;
    try {
        status = run_request(r, uid, copies, config);
    } catch (...) {
        zvtools::print_error("Memory ran out");
    }
    relay.finish(status);
    g_relay = nullptr;
    // A dry run changes nothing: the log says so, lest it read as a change.
    std::string result = r.dry_run ? "dry run, exit status " : "exit status ";
    result += std::to_string(status);
    if (relay.client_gone())
        result += ", the client gone";
    log_request(uid, op, r.operands, result, verbose);
    return status;
}

} // namespace zvd
