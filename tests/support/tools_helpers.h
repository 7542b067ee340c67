// Running the command-line tools as subprocesses in tests, and building
// package source directories for zvpack.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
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
};

inline std::string slurp_memfd(int fd)
{
    std::string out = slurp_fd(fd);
    ::close(fd);
    return out;
}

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

    int out = ::memfd_create("tool-stdout", MFD_CLOEXEC);
    int err = ::memfd_create("tool-stderr", MFD_CLOEXEC);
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
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ToolRun run;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    run.out = slurp_memfd(out);
    run.err = slurp_memfd(err);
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
