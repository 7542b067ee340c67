// libarchive, loaded when an archive is first read or written.
//
// Linked at start, libarchive brings libxml2, ICU, liblzma, liblz4, libbz2,
// libnettle and libacl with it: some 2.5 ms of every tool's start spent on
// libraries that a removal, a rollback or a query never call. The
// functions this project calls are defined here instead, each forwarding
// to the shared library, which is loaded on the first call; security
// updates of libarchive still reach every program without a rebuild.
//
// Every object that calls libarchive compiles this file in with hidden
// visibility, so that its calls stay inside it and nothing interposes on
// libarchive's own calls between its functions. The library is opened by
// its soname and never closed: the objects it hands out live as long as
// their callers want. Should it fail to load (with the library installed,
// that is the address space running out), the functions that make an
// archive or an entry return NULL and the others their failure value,
// with errno ENOMEM, as libarchive itself fails when memory runs out.
#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>

static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive 3 has the soname libarchive.so.13");

#define ZV_ARCHIVE_FUNCTIONS(X)                                                                   \
    X(archive_entry_filetype)                                                                     \
    X(archive_entry_free)                                                                         \
    X(archive_entry_hardlink)                                                                     \
    X(archive_entry_new)                                                                          \
    X(archive_entry_pathname)                                                                     \
    X(archive_entry_perm)                                                                         \
    X(archive_entry_set_filetype)                                                                 \
    X(archive_entry_set_mtime)                                                                    \
    X(archive_entry_set_pathname)                                                                 \
    X(archive_entry_set_perm)                                                                     \
    X(archive_entry_set_size)                                                                     \
    X(archive_entry_set_symlink)                                                                  \
    X(archive_entry_size)                                                                         \
    X(archive_entry_size_is_set)                                                                  \
    X(archive_entry_sparse_add_entry)                                                             \
    X(archive_entry_sparse_clear)                                                                 \
    X(archive_entry_symlink)                                                                      \
    X(archive_errno)                                                                              \
    X(archive_error_string)                                                                       \
    X(archive_filter_bytes)                                                                       \
    X(archive_read_close)                                                                         \
    X(archive_read_data)                                                                          \
    X(archive_read_data_block)                                                                    \
    X(archive_read_data_skip)                                                                     \
    X(archive_read_free)                                                                          \
    X(archive_read_new)                                                                           \
    X(archive_read_next_header)                                                                   \
    X(archive_read_open)                                                                          \
    X(archive_read_open_fd)                                                                       \
    X(archive_read_open_filename)                                                                 \
    X(archive_read_support_filter_gzip)                                                           \
    X(archive_read_support_format_tar)                                                            \
    X(archive_set_error)                                                                          \
    X(archive_write_close)                                                                        \
    X(archive_write_data)                                                                         \
    X(archive_write_free)                                                                         \
    X(archive_write_header)                                                                       \
    X(archive_write_new)                                                                          \
    X(archive_write_open2)                                                                        \
    X(archive_write_set_bytes_in_last_block)                                                      \
    X(archive_write_set_format_pax_restricted)

namespace {

struct Library {
#define ZV_MEMBER(name) decltype(&::name) name = nullptr;
    ZV_ARCHIVE_FUNCTIONS(ZV_MEMBER)
#undef ZV_MEMBER
};

// True when libarchive is loaded and every function of it found.
bool load(Library &lib)
{
    void *handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    bool all = true;
#define ZV_LOOKUP(name)                                                                           \
    lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name));                      \
    all = all && lib.name != nullptr;
    ZV_ARCHIVE_FUNCTIONS(ZV_LOOKUP)
#undef ZV_LOOKUP
    if (!all)
        (void)::dlclose(handle);
    return all;
}

// Null, with errno ENOMEM, when libarchive cannot be loaded; a load that
// failed is tried again by the next call, since memory may have come back.
const Library *library()
{
    static std::atomic<const Library *> loaded{nullptr};
    if (const Library *lib = loaded.load(std::memory_order_acquire))
        return lib;
    static std::mutex loading;
    std::lock_guard lock(loading);
    if (const Library *lib = loaded.load(std::memory_order_relaxed))
        return lib;
    static Library lib;
    if (!load(lib)) {
        errno = ENOMEM;
        return nullptr;
    }
    loaded.store(&lib, std::memory_order_release);
    return &lib;
}

} // namespace

#define ZV_HIDDEN __attribute__((visibility("hidden")))
#define ZV_FORWARD(ret, name, params, args, failed)                                               \
    extern "C" ZV_HIDDEN ret name params                                                          \
    {                                                                                             \
        const Library *lib = library();                                                           \
        return lib ? lib->name args : failed;                                                     \
    }
#define ZV_FORWARD_VOID(name, params, args)                                                       \
    extern "C" ZV_HIDDEN void name params                                                         \
    {                                                                                             \
        if (const Library *lib = library())                                                       \
            lib->name args;                                                                       \
    }

using Entry = struct archive_entry;
using Archive = struct archive;

ZV_FORWARD(__LA_MODE_T, archive_entry_filetype, (Entry * e), (e), 0)
ZV_FORWARD_VOID(archive_entry_free, (Entry * e), (e))
ZV_FORWARD(const char *, archive_entry_hardlink, (Entry * e), (e), nullptr)
ZV_FORWARD(Entry *, archive_entry_new, (void), (), nullptr)
ZV_FORWARD(const char *, archive_entry_pathname, (Entry * e), (e), nullptr)
ZV_FORWARD(__LA_MODE_T, archive_entry_perm, (Entry * e), (e), 0)
ZV_FORWARD_VOID(archive_entry_set_filetype, (Entry * e, unsigned int type), (e, type))
ZV_FORWARD_VOID(archive_entry_set_mtime, (Entry * e, time_t sec, long nsec), (e, sec, nsec))
ZV_FORWARD_VOID(archive_entry_set_pathname, (Entry * e, const char *path), (e, path))
ZV_FORWARD_VOID(archive_entry_set_perm, (Entry * e, __LA_MODE_T perm), (e, perm))
ZV_FORWARD_VOID(archive_entry_set_size, (Entry * e, la_int64_t size), (e, size))
ZV_FORWARD_VOID(archive_entry_set_symlink, (Entry * e, const char *target), (e, target))
ZV_FORWARD(la_int64_t, archive_entry_size, (Entry * e), (e), 0)
ZV_FORWARD(int, archive_entry_size_is_set, (Entry * e), (e), 0)
ZV_FORWARD_VOID(archive_entry_sparse_add_entry, (Entry * e, la_int64_t offset, la_int64_t length),
                (e, offset, length))
ZV_FORWARD_VOID(archive_entry_sparse_clear, (Entry * e), (e))
ZV_FORWARD(const char *, archive_entry_symlink, (Entry * e), (e), nullptr)
ZV_FORWARD(int, archive_errno, (Archive * a), (a), 0)
ZV_FORWARD(const char *, archive_error_string, (Archive * a), (a), nullptr)
ZV_FORWARD(la_int64_t, archive_filter_bytes, (Archive * a, int n), (a, n), -1)
ZV_FORWARD(int, archive_read_close, (Archive * a), (a), ARCHIVE_FATAL)
ZV_FORWARD(la_ssize_t, archive_read_data, (Archive * a, void *buf, size_t size), (a, buf, size),
           ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_data_block,
           (Archive * a, const void **buf, size_t *size, la_int64_t *offset),
           (a, buf, size, offset), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_data_skip, (Archive * a), (a), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_free, (Archive * a), (a), ARCHIVE_FATAL)
ZV_FORWARD(Archive *, archive_read_new, (void), (), nullptr)
ZV_FORWARD(int, archive_read_next_header, (Archive * a, Entry **e), (a, e), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_open,
           (Archive * a, void *data, archive_open_callback *open, archive_read_callback *read,
            archive_close_callback *close),
           (a, data, open, read, close), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_open_fd, (Archive * a, int fd, size_t block), (a, fd, block),
           ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_open_filename, (Archive * a, const char *path, size_t block),
           (a, path, block), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_support_filter_gzip, (Archive * a), (a), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_read_support_format_tar, (Archive * a), (a), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_write_close, (Archive * a), (a), ARCHIVE_FATAL)
ZV_FORWARD(la_ssize_t, archive_write_data, (Archive * a, const void *buf, size_t size),
           (a, buf, size), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_write_free, (Archive * a), (a), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_write_header, (Archive * a, Entry *e), (a, e), ARCHIVE_FATAL)
ZV_FORWARD(Archive *, archive_write_new, (void), (), nullptr)
ZV_FORWARD(int, archive_write_open2,
           (Archive * a, void *data, archive_open_callback *open, archive_write_callback *write,
            archive_close_callback *close, archive_free_callback *free_cb),
           (a, data, open, write, close, free_cb), ARCHIVE_FATAL)
ZV_FORWARD(int, archive_write_set_bytes_in_last_block, (Archive * a, int bytes), (a, bytes),
           ARCHIVE_FATAL)
ZV_FORWARD(int, archive_write_set_format_pax_restricted, (Archive * a), (a), ARCHIVE_FATAL)

// Variadic: formatted here, handed over as text.
extern "C" ZV_HIDDEN void archive_set_error(Archive *a, int error, const char *fmt, ...)
{
    const Library *lib = library();
    if (!lib)
        return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    lib->archive_set_error(a, error, "%s", text);
}
