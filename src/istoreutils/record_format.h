// The installed-version record: one text file per installed version that
// keeps the manifest as it was read and every payload entry as it was
// written, so that queries and verification need neither the package
// archive nor a second read of the payload.
//
// Where it lives: in the repository directory, beside the package
// directory, as "NAME-X.Y.Z::record" (the version directory's name and
// "::record"). No payload entry can land there (the payload goes below the
// version directory only), and no package directory can have that name
// (a package name never holds "::"). The walks of the store take only
// directories at the repository level (index rebuild, relink, lookup), so
// they never see it; inside the package directory, where the first visible
// entry names the installed version, it would be taken for one, and a
// hidden name would keep every tree removal (stage, istore deletion) from
// removing its directory. The stage mirror and the backup carry it like
// any regular file. Package removal deletes the records of the package's
// versions.
//
// The format, one record a line, fields separated by one space:
//
//   zarvane-record 1
//   name TEXT
//   repo TEXT
//   version MAJOR MINOR PATCH [PRERELEASE]
//   description TEXT          (absent when the manifest has none; so are
//   maintainer TEXT            the next two)
//   copyright TEXT
//   depends COUNT             (absent when the manifest has no list), then
//   dep NAME MAJOR MINOR PATCH [PRERELEASE]     COUNT times
//   conflicts COUNT           (likewise), then
//   conf NAME MAJOR MINOR PATCH [PRERELEASE]    COUNT times
//   entries COUNT, then COUNT lines sorted by path in byte order:
//   d MODE PATH
//   f MODE SIZE SHA256 PATH
//   l MODE SIZE TARGET PATH
//   end
//
// MODE is the permission bits in octal, SIZE decimal bytes (of the content,
// or of the target text of a symbolic link), SHA256 the 64 lowercase hex
// digits of the content's digest. PATH is below the version directory,
// without a leading "/". In every TEXT, NAME, TARGET and PATH a byte below
// 0x21, 0x7F and "\" are written as "\xHH" (two lowercase hex digits), so
// a field never holds a space or a line break; other bytes are written as
// they are. A reader accepts nothing else: a line out of order, a field too
// many or too few, a raw control byte or a bad escape makes the record
// unreadable.
//
// Beside the record, a version that came as a dependency of another
// package rather than asked for has its mark: an empty regular file
// "NAME-X.Y.Z::dependency". The mark is a file of its own so that the
// record keeps the one format every reader reads; a version without it
// (every one merged before marks were kept) counts as asked for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zarvane.h"

namespace zv::record {

inline constexpr char kMagicLine[] = "zarvane-record 1";
inline constexpr char kSuffix[] = "::record";
inline constexpr char kDependencySuffix[] = "::dependency";

// A record is read whole into memory; a larger file is refused unread.
inline constexpr std::size_t kMaxRecordSize = 256u << 20;

// "<version_dir_name>::record".
std::string file_name(const char *version_dir_name);

// "<version_dir_name>::dependency".
std::string dependency_mark_name(const char *version_dir_name);

// The files that stand beside the version directory `version_dir_name`
// in its repository directory: the record, the record as it is written
// before its rename, and the dependency mark. A tree that carries or
// compares a version carries or compares these with it.
std::vector<std::string> files_beside(const char *version_dir_name);

// Whether the repository directory open as `repo_fd` holds the
// dependency mark of the version (a regular file, not followed).
bool has_dependency_mark(int repo_fd, const char *version_dir_name);

// Writes the dependency mark of the version into the repository
// directory open as `repo_fd` (root's, 0644, like the record). Returns 0,
// or -1 with errno.
int write_dependency_mark(int repo_fd, const char *version_dir_name);
// Removes it (a regular file of that name only; none there is no
// failure). Returns 0, or -1 with errno.
int remove_dependency_mark(int repo_fd, const char *version_dir_name);

// True when `name` is the record of a version of package `package`, or
// the name it is written under before it is renamed into place:
// "PACKAGE-MAJOR.MINOR.PATCH::record" or the same with ".new".
bool is_record_of(const char *name, const char *package);

// Removes the records (records left half written, dependency marks) of the version
// directories named `versions` from the repository directory open as
// `repo_fd`, by their names, without listing the repository; only regular
// files of those names go, and failures are passed over.
void remove_records(int repo_fd, const std::vector<std::string> &versions);

// Appends `text` (of `len` bytes) to `out` as one field.
void append_field(std::string &out, const char *text, std::size_t len);
void append_field(std::string &out, const char *text);

// Appends a decimal number. (Through snprintf: std::to_string would
// instantiate a standard-library template that a debug build exports.)
void append_number(std::string &out, long long value);
void append_unsigned(std::string &out, unsigned long long value);

// Appends " MAJOR MINOR PATCH[ PRERELEASE]".
void append_version(std::string &out, const zv_semver &version);

// Parses a whole record held in `data` into `out` (zeroed by the caller).
// On false, what was stored in `out` is released by zv_free_record.
bool parse(const char *data, std::size_t size, zv_record *out);

} // namespace zv::record
