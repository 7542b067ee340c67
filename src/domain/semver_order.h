// The one version rule of the tools: which of two versions is the higher
// (SemVer precedence), which versions share a version directory of the
// store, and how a version is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarvane.h"

namespace zv {

// A version with its own copy of the prerelease text.
struct SemVer {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    std::optional<std::string> prerelease;

    static SemVer of(const zv_semver &v);
    static SemVer parse(const char *text);

    // "MAJOR.MINOR.PATCH", then "-PRERELEASE" when there is one.
    std::string text() const;
};

// Below 0, 0 or above 0 as `a` has lower, equal or higher precedence than
// `b`: the three numbers first; a version with a prerelease below the same
// numbers without one; prereleases by their dot-separated identifiers, an
// identifier of digits only numerically and below any other, others in
// byte order, and a shorter list of equal identifiers below a longer one.
// Build metadata ("+..." in the prerelease text) takes no part.
int compare_versions(const SemVer &a, const SemVer &b);

// The store names a version directory by the three numbers alone, so
// X.Y.Z-PRE and X.Y.Z share one.
bool same_version_dir(const SemVer &a, const SemVer &b);

// "NAME-MAJOR.MINOR.PATCH", the name of the version directory
// (format_version_dir of base/version_dir.h).
std::string version_dir_name(const char *name, const SemVer &v);

// Why a prerelease text cannot be used (empty identifiers, bytes other
// than letters, digits and "-", a number with a leading zero, empty build
// metadata), or nullptr when it is a valid one. It appears in file names
// and messages, so nothing else gets through.
const char *prerelease_problem(const char *prerelease);

// True when `s` is one or more ASCII digits and nothing else.
bool all_digits(std::string_view s);

// True when `text` is a whole version as a manifest may write it:
// MAJOR.MINOR.PATCH (numbers of at most 9 digits, no leading zero), then
// optionally "-" and a prerelease that prerelease_problem accepts.
bool valid_version_text(const char *text);

// Why the version text `text` of a manifest is not in its canonical form,
// or empty when it is: its MAJOR.MINOR.PATCH (what comes before the first
// "-") must be the three numbers as the version directory writes them,
// decimal without sign, blanks or leading zeros, so that "1.07.1" is no
// version of the directory NAME-1.7.1. The prerelease is not looked at.
std::string version_form_problem(const char *text);

} // namespace zv
