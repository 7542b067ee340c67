// A small HTTP server on 127.0.0.1 at a free port, run by threads of the
// test: it serves the files below a directory, sending each answer's
// headers at once and its body `pace(PATH)` bytes every half second (all
// at once for 0), so that a client meets a server that is steadily slow,
// never silent for longer. (nginx's limit_rate sends bursts with long
// pauses between at such rates.) Each answer closes its connection; the
// object stops every thread.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/sandbox.h"

namespace zvtest {

class TrickleServer {
public:
    TrickleServer(std::string root, std::function<size_t(const std::string &path)> pace)
        : root_(std::move(root)), pace_(std::move(pace))
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TrickleServer()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread &t : workers_)
            t.join();
        ::close(listen_fd_);
    }
    TrickleServer(const TrickleServer &) = delete;
    TrickleServer &operator=(const TrickleServer &) = delete;

    bool running() const { return port_ != 0; }
    std::string url(const std::string &path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Waits up to a tenth of a second for `fd`; false once the server stops.
    bool ready(int fd, short events)
    {
        for (;;) {
            if (stop_)
                return false;
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 100) > 0)
                return true;
        }
    }

    void accept_loop()
    {
        while (ready(listen_fd_, POLLIN)) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, fd] {
                answer(fd);
                ::close(fd);
            });
        }
    }

    bool send_all(int fd, const char *data, size_t size)
    {
        while (size > 0) {
            if (!ready(fd, POLLOUT))
                return false;
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    void answer(int fd)
    {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!ready(fd, POLLIN))
                return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
        }
        // "GET /PATH HTTP/1.1"
        size_t start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        std::string file = root_ + path;
        if (!exists(file) || is_dir(file)) {
            const char *missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, missing, std::strlen(missing));
            return;
        }
        const std::string body = read_file(file);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        if (!send_all(fd, head.data(), head.size()))
            return;
        const size_t pace = pace_(path);
        const size_t step = pace > 0 ? pace : body.size();
        for (size_t at = 0; at < body.size(); at += step) {
            if (at > 0)
                for (int waited = 0; waited < 500; waited += 10) {
                    if (stop_)
                        return;
                    ::usleep(10000);
                }
            size_t n = std::min(step, body.size() - at);
            if (!send_all(fd, body.data() + at, n))
                return;
        }
    }

    std::string root_;
    std::function<size_t(const std::string &)> pace_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

} // namespace zvtest
