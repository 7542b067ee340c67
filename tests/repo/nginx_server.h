// An nginx serving a directory on 127.0.0.1 at a free port, started in
// the test's sandbox with a private configuration and prefix, and
// stopped with the object. Extra location blocks make bad servers
// (redirects, errors, stalls).
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace zvtest {

// Binds a loopback socket to port 0, which makes the kernel choose an unused port, and asks the
// socket which one it got. The socket is closed before returning so that nginx can bind the port
// itself.
inline int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tells by a real TCP connection whether something accepts on the loopback port, and closes it
// without sending anything. The constructor polls with it, and running() asks it again later.
inline bool port_open(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Owns the nginx process from construction to destruction. The configuration, logs and pid file
// lie at the same /tmp/nginx paths for each object; the port alone differs.
class NginxServer {
public:
    // Serves `root` at http://127.0.0.1:PORT/.
    explicit NginxServer(const std::string &root, const std::string &extra_locations = "")
    {
        // Chosen first because the listen line of the configuration needs it.
        port_ = free_port();
        std::string prefix = "/tmp/nginx";
        mkdirs(prefix + "/logs");
        // With no daemon and no master process, the forked child is itself the server, so the
        // destructor's signal and wait reach it. The extra locations are pasted inside the server
        // block and must be complete nginx syntax.
        write_file(prefix + "/nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
                   "error_log " + prefix + "/logs/error.log;\npid " + prefix + "/nginx.pid;\n"
                   "events { worker_connections 64; }\n"
                   "http {\n  access_log off;\n  client_body_temp_path " + prefix + "/body;\n"
                   "  proxy_temp_path " + prefix + "/proxy;\n  fastcgi_temp_path " + prefix + "/fcgi;\n"
                   "  uwsgi_temp_path " + prefix + "/uwsgi;\n  scgi_temp_path " + prefix + "/scgi;\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                   "    root " + root + ";\n" + extra_locations + "  }\n}\n");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Gone with the test, even when the test aborts.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c",
                    (prefix + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Waits up to about five seconds, 500 pauses of 10 ms, for the port to open. Running out
        // of tries raises no error; a test can ask running().
        for (int i = 0; i < 500 && !port_open(port_); ++i)
            ::usleep(10000);
    }
    ~NginxServer()
    {
        // Waiting after the signal reaps the child, so the server is gone when the destructor
        // returns. A failed fork leaves -1 here, which as a target of kill would mean many
        // processes.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool running() const { return port_open(port_); }

private:
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace zvtest
