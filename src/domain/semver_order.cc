// SemVer precedence and the version texts built from it.
#include "domain/semver_order.h"
#include "domain/semver_text.h"
#include "domain/version_dir.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zv {

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

namespace {

// Compares two identifiers of digits only without overflowing: leading
// zeros aside, the longer number is the larger.
int compare_numeric(std::string_view a, std::string_view b)
{
    while (a.size() > 1 && a.front() == '0')
        a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0')
        b.remove_prefix(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_prereleases(std::string_view a, std::string_view b)
{
    a = a.substr(0, a.find('+'));
    b = b.substr(0, b.find('+'));
    for (;;) {
        if (a.empty() || b.empty())
            return a.empty() == b.empty() ? 0 : a.empty() ? -1 : 1;
        std::string_view x = a.substr(0, a.find('.'));
        std::string_view y = b.substr(0, b.find('.'));
        bool xn = all_digits(x), yn = all_digits(y);
        int c = xn && yn ? compare_numeric(x, y) : xn != yn ? (xn ? -1 : 1) : x.compare(y);
        if (c != 0)
            return c < 0 ? -1 : 1;
        // Past the identifier and its dot; "a." and "a" compare equal here,
        // but the prerelease check refuses an empty identifier.
        a.remove_prefix(std::min(a.size(), x.size() + 1));
        b.remove_prefix(std::min(b.size(), y.size() + 1));
    }
}

bool identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of identifier characters, none empty; with
// `numbers`, none of digits only with a leading zero.
bool valid_identifiers(std::string_view s, bool numbers)
{
    for (;;) {
        std::string_view id = s.substr(0, s.find('.'));
        if (id.empty())
            return false;
        for (char c : id)
            if (!identifier_char(c))
                return false;
        if (numbers && all_digits(id) && id.size() > 1 && id.front() == '0')
            return false;
        if (id.size() == s.size())
            return true;
        s.remove_prefix(id.size() + 1);
    }
}

// A number as "%d" writes it, at `p`; returns the end. By hand rather
// than through snprintf (a version's text is made for every package of
// an installed set) or a standard-library template, which would leave
// a helper exported from a debug build of the library.
char *put_number(char *p, int32_t n)
{
    int64_t v = n;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (count)
        *p++ = digits[--count];
    return p;
}

// "MAJOR.MINOR.PATCH".
std::string numbers_text(const SemVer &v)
{
    char buf[40];
    char *p = put_number(buf, v.major);
    *p++ = '.';
    p = put_number(p, v.minor);
    *p++ = '.';
    p = put_number(p, v.patch);
    return std::string(buf, p);
}

} // namespace

SemVer SemVer::of(const zv_semver &v)
{
    SemVer out{v.major, v.minor, v.patch, std::nullopt};
    if (v.prerelease)
        out.prerelease = v.prerelease;
    return out;
}

SemVer SemVer::parse(const char *text)
{
    zv_semver v = parse_semver_text(text);
    SemVer out = of(v);
    free_semver_text(&v);
    return out;
}

std::string SemVer::text() const
{
    std::string out = numbers_text(*this);
    if (prerelease)
        out += "-" + *prerelease;
    return out;
}

int compare_versions(const SemVer &a, const SemVer &b)
{
    const int32_t left[] = {a.major, a.minor, a.patch}, right[] = {b.major, b.minor, b.patch};
    for (int i = 0; i < 3; ++i)
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    if (a.prerelease.has_value() != b.prerelease.has_value())
        return a.prerelease ? -1 : 1;
    return a.prerelease ? compare_prereleases(*a.prerelease, *b.prerelease) : 0;
}

bool same_version_dir(const SemVer &a, const SemVer &b)
{
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

std::string version_dir_name(const char *name, const SemVer &v)
{
    zv_semver numbers{v.major, v.minor, v.patch, nullptr};
    Path dir;
    return format_version_dir(dir, name, numbers).c_str();
}

const char *prerelease_problem(const char *prerelease)
{
    std::string_view text(prerelease);
    size_t plus = text.find('+');
    if (!valid_identifiers(text.substr(0, plus), true) ||
        (plus != std::string_view::npos && !valid_identifiers(text.substr(plus + 1), false)))
        return "the prerelease after \"-\" in the version (PKG_VER) must be dot-separated "
               "letters, digits and \"-\", numbers without a leading zero, with optional build "
               "metadata after \"+\"";
    return nullptr;
}

bool valid_version_text(const char *text)
{
    std::string_view rest(text ? text : "");
    // Three numbers of at most 9 digits each (so that they fit the record's
    // 32-bit fields), no sign, no leading zero.
    for (int i = 0; i < 3; ++i) {
        size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')
            ++n;
        if (n == 0 || n > 9 || (n > 1 && rest[0] == '0'))
            return false;
        rest.remove_prefix(n);
        if (i < 2) {
            if (rest.empty() || rest[0] != '.')
                return false;
            rest.remove_prefix(1);
        }
    }
    if (rest.empty())
        return true;
    if (rest[0] != '-')
        return false;
    std::string pre(rest.substr(1));
    return prerelease_problem(pre.c_str()) == nullptr;
}

std::string version_form_problem(const char *text)
{
    const std::string_view given(text ? text : "");
    const std::string_view numbers = given.substr(0, given.find('-'));
    const std::string canonical = numbers_text(SemVer::parse(text));
    if (numbers == canonical)
        return {};
    return "the version (PKG_VER) \"" + std::string(given) +
           "\" is not in canonical form: MAJOR.MINOR.PATCH are numbers without leading zeros, "
           "and this one reads as " + canonical;
}

} // namespace zv
