// Running the command-line tools as subprocesses in tests, and building
// package source directories for zvpack.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/sandbox.h"

extern char **environ;

namespace zvtest {

// What a tool run gave: its exit status (-1 when killed by a signal) and
// what it wrote on standard output and standard error.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::ostream &operator<<(std::ostream &os, const ToolRun &r)
{
    return os << "status " << r.status << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err;
}

// Path of a built tool: $ZV_BUILD_DIR/tools/NAME.
inline std::string tool_path(const std::string &name)
{
    const char *build = std::getenv("ZV_BUILD_DIR");
    return std::string(build ? build : ".") + "/tools/" + name;
}

inline std::string slurp_memfd(int fd)
{
    std::string out = slurp_fd(fd);
    ::close(fd);
    return out;
}

struct ToolOptions {
    // Added to the environment; SUDO_UID and the locale variables of the
    // test's own environment are dropped first, and LC_ALL=C is set so
    // that the success mark is the plain "[*]".
    std::vector<std::string> env = {"SUDO_UID=1000"};
    // Run with this uid and gid instead of root (groups dropped).
    int as_uid = -1;
    std::string cwd = "/";
    // Seconds after which the tool is killed (status -1), so that a tool
    // that blocks fails its test instead of hanging it; 0 for no limit.
    unsigned timeout = 0;
    // Give the tool a pseudo-terminal as standard output or standard
    // error (in raw mode, so that its bytes arrive unchanged) instead of
    // a file.
    bool stdout_terminal = false;
    bool stderr_terminal = false;
    // The tool's address space in bytes (RLIMIT_AS), 0 for no limit.
    rlim_t address_space = 0;
};

// One end of a tool's output: a memory file, or the terminal side of a
// pseudo-terminal whose other side the test reads while the tool runs
// (a terminal holds only a little unread output).
struct OutputEnd {
    int tool_fd = -1;
    int read_fd = -1;
    bool terminal = false;
    std::string text;

    explicit OutputEnd(bool on_terminal, const char *name) : terminal(on_terminal)
    {
        if (!terminal) {
            tool_fd = ::memfd_create(name, MFD_CLOEXEC);
            return;
        }
        if (::openpty(&read_fd, &tool_fd, nullptr, nullptr, nullptr) != 0)
            return;
        termios raw{};
        ::tcgetattr(tool_fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(tool_fd, TCSANOW, &raw);
        ::fcntl(read_fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(tool_fd, F_SETFD, FD_CLOEXEC);
    }

    // Reads what is there; false once the terminal is closed.
    bool drain()
    {
        char buf[4096];
        ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        return n > 0 || (n < 0 && errno == EINTR);
    }

    std::string finish()
    {
        if (terminal) {
            ::close(read_fd);
            return text;
        }
        return slurp_memfd(tool_fd);
    }
};

// Runs the program at `path` with argv[0] `name`.
inline ToolRun run_program(const std::string &path, const std::string &name,
                           const std::vector<std::string> &args, const ToolOptions &options = {})
{
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "SUDO_UID=", 9) == 0 || std::strncmp(*e, "LC_", 3) == 0 ||
            std::strncmp(*e, "LANG=", 5) == 0)
            continue;
        env_text.emplace_back(*e);
    }
    env_text.emplace_back("LC_ALL=C");
    for (const std::string &e : options.env)
        env_text.push_back(e);
    std::vector<char *> envp, argv;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{name};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    for (std::string &a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    OutputEnd out_end(options.stdout_terminal, "tool-stdout");
    OutputEnd err_end(options.stderr_terminal, "tool-stderr");
    int out = out_end.tool_fd;
    int err = err_end.tool_fd;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(options.cwd.c_str()) != 0)
            ::_exit(125);
        if (options.as_uid >= 0) {
            gid_t gid = static_cast<gid_t>(options.as_uid);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
                ::setuid(static_cast<uid_t>(options.as_uid)) != 0)
                ::_exit(126);
        }
        // The alarm stays armed across execve.
        if (options.timeout > 0)
            ::alarm(options.timeout);
        if (options.address_space > 0) {
            const rlimit limit{options.address_space, options.address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(124);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The terminals' tool sides belong to the tool alone now: reading the
    // other side ends (EIO) once it has exited.
    std::vector<OutputEnd *> open_terminals;
    for (OutputEnd *end : {&out_end, &err_end}) {
        if (end->terminal) {
            ::close(end->tool_fd);
            open_terminals.push_back(end);
        }
    }
    while (!open_terminals.empty()) {
        std::vector<pollfd> fds;
        for (OutputEnd *end : open_terminals)
            fds.push_back({end->read_fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        for (size_t i = fds.size(); i-- > 0;)
            if (fds[i].revents && !open_terminals[i]->drain())
                open_terminals.erase(open_terminals.begin() + static_cast<long>(i));
    }
    ToolRun run;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    run.out = out_end.finish();
    run.err = err_end.finish();
    return run;
}

// The text without the ESC [ ... m sequences that colour message prefixes.
inline std::string strip_escapes(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i + 2);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// "LD_PRELOAD=..." for a library of the test build ($ZV_BUILD_DIR/tests/
// FILE) to preload into a tool. A sanitized tool wants its runtime first
// among the preloaded, so the runtime this test runs with (if any) comes
// first.
inline std::string preload_env(const std::string &file)
{
    std::string runtime;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libasan") != std::string::npos)
                *static_cast<std::string *>(data) = name + " ";
            return 0;
        },
        &runtime);
    const char *build = std::getenv("ZV_BUILD_DIR");
    return "LD_PRELOAD=" + runtime + (build ? build : ".") + "/tests/" + file;
}

// Runs one of the built tools by its name.
inline ToolRun run_tool(const std::string &tool, const std::vector<std::string> &args,
                        const ToolOptions &options = {})
{
    return run_program(tool_path(tool), tool, args, options);
}

// A package source directory for zvpack.
struct PackageSource {
    std::string name;
    std::string version = "1.0.0";
    std::string repo = "demo";
    // Extra manifest lines (PKG_DEPS, PKG_CONFS, ...).
    std::string extra;
    // Files below files/: relative path, contents, mode.
    struct File {
        std::string path;
        std::string data;
        mode_t mode = 0644;
    };
    std::vector<File> files;
};

// Writes DIR/manifest.zvpm.cfg and DIR/files/... and returns DIR.
inline std::string write_package_source(const PackageSource &src, const std::string &parent = "/tmp/src")
{
    std::string dir = parent + "/" + src.name + "-" + src.version;
    mkdirs(dir + "/files");
    std::string manifest = "PKG_NAME = \"" + src.name + "\";\nPKG_VER = \"" + src.version +
                           "\";\nPKG_REPO = \"" + src.repo + "\";\nPKG_DESC = \"test package " +
                           src.name + "\";\n" + src.extra;
    write_file(dir + "/manifest.zvpm.cfg", manifest);
    for (const PackageSource::File &f : src.files) {
        std::string full = dir + "/files/" + f.path;
        mkdirs(full.substr(0, full.rfind('/')));
        write_file(full, f.data, f.mode);
    }
    return dir;
}

} // namespace zvtest
