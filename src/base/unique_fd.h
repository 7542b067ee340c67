// Move-only owners of file descriptors, directory streams and stdio
// streams, so that every early return releases what it holds.
#pragma once

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace zv {

// Every descriptor the library opens is close-on-exec.
inline constexpr int kOpenBaseFlags = O_CLOEXEC;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives up ownership; the caller must close the result.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the held descriptor; errno is kept as it was.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

    // Closes now and reports the result of close().
    int close()
    {
        int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR *dir) : dir_(dir) {}
    UniqueDir(UniqueDir &&other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    UniqueDir &operator=(UniqueDir &&other) noexcept
    {
        reset(std::exchange(other.dir_, nullptr));
        return *this;
    }
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;
    ~UniqueDir() { reset(); }

    // Takes ownership of `fd` on success; on failure `fd` is still owned by
    // the caller's UniqueFd and closed there.
    static UniqueDir adopt(UniqueFd &fd)
    {
        DIR *dir = ::fdopendir(fd.get());
        if (dir)
            (void)fd.release();
        return UniqueDir(dir);
    }

    DIR *get() const { return dir_; }
    int fd() const { return ::dirfd(dir_); }
    explicit operator bool() const { return dir_ != nullptr; }

    void reset(DIR *dir = nullptr)
    {
        if (dir_) {
            int saved = errno;
            ::closedir(dir_);
            errno = saved;
        }
        dir_ = dir;
    }

private:
    DIR *dir_ = nullptr;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *file) : file_(file) {}
    UniqueFile(UniqueFile &&other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    UniqueFile &operator=(UniqueFile &&other) noexcept
    {
        reset(std::exchange(other.file_, nullptr));
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    ~UniqueFile() { reset(); }

    FILE *get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    void reset(FILE *file = nullptr)
    {
        if (file_) {
            int saved = errno;
            std::fclose(file_);
            errno = saved;
        }
        file_ = file;
    }

    // Closes now and reports the result of fclose().
    int close()
    {
        FILE *file = std::exchange(file_, nullptr);
        return file ? std::fclose(file) : 0;
    }

private:
    FILE *file_ = nullptr;
};

} // namespace zv
