// What the tools know of a merged package from its installed-version
// record: finding the package that a PKG operand ("NAME" or "REPO/NAME")
// names, and reading its record with a message for each way that fails.
#pragma once

#include <optional>
#include <string>

#include "base/line_safe.h"
#include "cli.h"
#include "zarvane.h"

namespace zvtools {

// Owner of a record filled by zv_read_record.
class InstalledRecord {
public:
    InstalledRecord() = default;
    ~InstalledRecord() { zv_free_record(&rec_); }
    InstalledRecord(const InstalledRecord &) = delete;
    InstalledRecord &operator=(const InstalledRecord &) = delete;

    zv_record *get() { return &rec_; }
    const zv_record &operator*() const { return rec_; }
    const zv_record *operator->() const { return &rec_; }

private:
    zv_record rec_{};
};

struct PackageName {
    std::string repo;
    std::string name;
    std::string label() const { return repo + "/" + name; }
};

// The package an operand names in the context's store: "REPO/NAME" as
// given, "NAME" in the one repository that holds it. Empty, after an
// error line (tool_output.h), when it is not merged there or several
// repositories hold it. `tool` is no longer part of the message.
std::optional<PackageName> resolve_package(const zv_context &ctx, const char *tool,
                                           const char *operand, const std::string &where);

// Reads the package's record into `out`; false, after an error line,
// when the package is not merged, has no record (merged before records
// were kept) or its record cannot be read.
bool read_installed_record(const zv_context &ctx, const char *tool, const PackageName &pkg,
                           const std::string &where, InstalledRecord &out);

// "MAJOR.MINOR.PATCH" and "-PRERELEASE" when there is one.
std::string full_version_text(const zv_semver &version);

// The version directory of a record in the context's store.
std::string version_dir_of(const zv_context &ctx, const zv_record &rec);

// `text` for one line of plain output (base/line_safe.h).
using zv::line_safe;

} // namespace zvtools
