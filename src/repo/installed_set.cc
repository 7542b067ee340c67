/*
 * Builds the list of merged packages from two sources: the istore's current index says which
 * packages exist, and each one's record adds its prerelease, dependencies and conflicts. A reader
 * object handles one istore and appends to lists owned by the caller, so a user's istore and the
 * system istore end up in the same list. A missing istore or index counts as nothing merged, while
 * an index that exists but cannot be read is an error. Trouble with a single record only produces
 * a warning, and the package stays in the list.
 */
#include "installed_set.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/line_safe.h"
#include "domain/current_index.h"
#include "domain/result_texts.h"
#include "domain/results.h"
#include "domain/semver_order.h"
#include "domain/store_names.h"
#include "zarvane.h"

namespace zvrepo {
namespace {

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Starts zeroed and is freed on every way out of the scope, including the return after a failed
// parse.
struct IndexFree {
    zv_index index{};
    ~IndexFree() { zv_free_index(&index); }
};

struct RecordFree {
    zv_record record{};
    ~RecordFree() { zv_free_record(&record); }
};

// The version a record states, when it is one of the package model.
std::optional<Version> version_of(const zv_semver &v)
{
    Version out = Version::of(v);
    if (!zv::valid_version_text(out.text().c_str()))
        return std::nullopt;
    return out;
}

class IstoreReader {
public:
    IstoreReader(int scope, uint32_t uid, bool in_target, std::vector<InstalledPackage> &out,
                 std::vector<std::string> &warnings)
        : scope_(scope), uid_(uid), in_target_(in_target), out_(out), warnings_(warnings),
          where_(zv::istore_label(scope, uid))
    {
    }

    // Fills ctx_ first, because add needs it to look up records. False comes only with `error`
    // set, before any package has been added.
    bool read(std::string &error)
    {
        if (zv_init_live_context(&ctx_, scope_, uid_) != 0)
            return true;  // no such istore: nothing merged
        std::string path = std::string(ctx_.index) + "/current";
        // The index directory is the user's: `current` is read as the tools
        // read it as root, never followed to anything but an index file there.
        std::string text, file;
        zv::CurrentIndex got = zv::read_current_index(ctx_.index, text, file);
        if (got == zv::CurrentIndex::NoDirectory || got == zv::CurrentIndex::NoLink)
            return true;  // no index yet: nothing merged
        // The stream reads straight from the buffer of `text`, which is declared earlier and so
        // outlives it. Any result but Read leaves the stream null and ends in the error below.
        std::unique_ptr<FILE, FileClose> f(got == zv::CurrentIndex::Read
                                               ? ::fmemopen(text.data(), text.size(), "r")
                                               : nullptr);
        if (!f) {
            error = "cannot read the index " + path;
            return false;
        }
        IndexFree idx;
        if (zv_parse_index(&idx.index, f.get()) != 0) {
            error = "cannot read the index " + path;
            return false;
        }
        for (size_t i = 0; i < idx.index.count; ++i) {
            const zv_index_entry &e = idx.index.entries[i];
            // Entries without a repository or a name cannot be looked up and are passed over.
            if (e.repo && e.name)
                add(e);
        }
        return true;
    }

private:
    void warn(const InstalledPackage &p, const std::string &why)
    {
        // The names come from files that users may write, so they go through line_safe before they
        // enter a message.
        warnings_.push_back(zv::line_safe((p.repo + "/" + p.name).c_str()) + " in " + where_ +
                            " " + why);
    }

    void add(const zv_index_entry &e)
    {
        InstalledPackage p;
        p.repo = e.repo;
        p.name = e.name;
        // A version text that is not valid leaves p.version at its default; the record's numbers
        // are then compared with that default.
        if (zv::valid_version_text(e.version))
            p.version = Version::parse(e.version);
        p.in_target = in_target_;
        // The record is released when add returns, so take_record copies the strings it keeps into
        // `p`.
        RecordFree rec;
        switch (zv_read_record(&ctx_, e.repo, e.name, &rec.record)) {
        case zv::kRecordOk: take_record(p, rec.record); break;
        case zv::kRecordMissing:
            warn(p, "has no record (it was merged before records were kept): its dependencies "
                    "and conflicts are not known; remove it and merge it again to make one");
            break;
        case zv::kRecordNotInstalled: break;  // removed since the index was written: as the index says
        default:
            warn(p, "has a record that cannot be read: its dependencies and conflicts are not "
                    "known");
            break;
        }
        // Reached from every case of the switch: a package without a usable record still counts as
        // merged, with no relations.
        out_.push_back(std::move(p));
    }

    void take_record(InstalledPackage &p, const zv_record &rec)
    {
        const zv_pkg &m = rec.pkg;
        std::optional<Version> version = version_of(m.version);
        // Only the three numbers are compared: an index version 1.2.3 matches a record of
        // 1.2.3-rc.1, while a record of 1.2.4 is taken to describe something else.
        bool same_numbers = version && version->major == p.version.major &&
                            version->minor == p.version.minor && version->patch == p.version.patch;
        // Checked before anything is copied, so a record that does not match leaves `p` just as
        // the index described it.
        if (!m.repo || !m.name || p.repo != m.repo || p.name != m.name || !same_numbers) {
            warn(p, "has a record that names another package or version: its dependencies and "
                    "conflicts are not known");
            return;
        }
        p.version = *version;  // the index has no prerelease; the record does
        // The array ends at the first entry without a name. One bad dependency is skipped with a
        // warning and the others are kept.
        for (const zv_dep *d = m.deps; d && d->name; ++d) {
            std::optional<Version> at_least = version_of(d->version);
            if (!zv::usable_store_name(d->name) || !at_least) {
                warn(p, "has a dependency that names no usable package or version (" +
                            zv::line_safe(d->name) + "); it is left out");
                continue;
            }
            p.deps.push_back(Relation{d->name, *at_least});
        }
        for (const zv_dep *c = m.confs; c && c->name; ++c) {
            if (!zv::usable_store_name(c->name)) {
                warn(p, "has a conflict that names no usable package (" +
                            zv::line_safe(c->name) + "); it is left out");
                continue;
            }
            // A conflict on the package's own name is dropped without a warning; kept, it would
            // set the package against itself.
            if (p.name != c->name)
                p.conflicts.emplace_back(c->name);
        }
    }

    int scope_;
    uint32_t uid_;
    bool in_target_;
    // References to the caller's lists, which must outlive the reader.
    std::vector<InstalledPackage> &out_;
    std::vector<std::string> &warnings_;
    std::string where_;
    zv_context ctx_{};
};

} // namespace

// Clears both lists once, then reads the target istore before the system one. If the second read
// fails, the packages and warnings of the first are still in the lists, so callers must go by the
// return value.
bool read_installed_set(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                        std::vector<std::string> &warnings, std::string &error)
{
    installed.clear();
    warnings.clear();
    if (!IstoreReader(scope, uid, true, installed, warnings).read(error))
        return false;
    if (scope == ZV_SCOPE_USR)
        return IstoreReader(ZV_SCOPE_SYS, 0, false, installed, warnings).read(error);
    return true;
}

} // namespace zvrepo
