// A fixed-capacity path buffer. Every path of the library is built in one
// of these: formatting and copying are bounded and cut the text at the
// buffer's end instead of failing, and push/pop let a tree walk extend and
// restore a path without touching the heap.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zv {

inline constexpr std::size_t kPathMax = 4096;

template <std::size_t N = kPathMax>
class PathBuffer {
public:
    static constexpr std::size_t capacity = N;

    PathBuffer() { buf_[0] = '\0'; }
    PathBuffer(const PathBuffer &) = default;
    PathBuffer &operator=(const PathBuffer &) = default;

    // snprintf into the whole buffer: a longer result keeps its first N-1
    // bytes.
    __attribute__((format(printf, 2, 3))) PathBuffer &format(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        vformat(fmt, ap);
        va_end(ap);
        return *this;
    }

    PathBuffer &vformat(const char *fmt, va_list ap)
    {
        int n = std::vsnprintf(buf_, N, fmt, ap);
        if (n < 0) {
            buf_[0] = '\0';
            len_ = 0;
        } else {
            len_ = static_cast<std::size_t>(n) < N ? static_cast<std::size_t>(n) : N - 1;
        }
        return *this;
    }

    // Copies a fixed text, at most `bound` bytes of it (never more than
    // N-1), and terminates it.
    PathBuffer &copy(const char *text, std::size_t bound = N - 1)
    {
        if (bound > N - 1)
            bound = N - 1;
        std::size_t n = ::strnlen(text, bound);
        std::memcpy(buf_, text, n);
        buf_[n] = '\0';
        len_ = n;
        return *this;
    }

    // Appends "/" and `name`, cut at the buffer's end like "%s/%s" would be.
    // Returns the length to hand to pop() to restore the previous path.
    std::size_t push(const char *name)
    {
        std::size_t saved = len_;
        append("/");
        append(name);
        return saved;
    }

    void pop(std::size_t length)
    {
        len_ = length;
        buf_[len_] = '\0';
    }

    void append(const char *text)
    {
        std::size_t room = N - 1 - len_;
        std::size_t n = ::strnlen(text, room);
        std::memcpy(buf_ + len_, text, n);
        len_ += n;
        buf_[len_] = '\0';
    }

    // Ends the text at its last "/" (the parent directory's path). Returns
    // false and changes nothing when there is no "/".
    bool cut_at_last_slash()
    {
        char *slash = std::strrchr(buf_, '/');
        if (!slash)
            return false;
        *slash = '\0';
        len_ = static_cast<std::size_t>(slash - buf_);
        return true;
    }

    const char *c_str() const { return buf_; }
    char *data() { return buf_; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    // After writing into data() directly.
    void resync() { len_ = ::strnlen(buf_, N - 1); buf_[len_] = '\0'; }

private:
    char buf_[N];
    std::size_t len_ = 0;
};

using Path = PathBuffer<kPathMax>;

} // namespace zv
