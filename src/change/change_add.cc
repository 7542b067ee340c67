// Adding to a change: a package file is copied, its manifest and the
// shape of its payload read and checked before the call returns, so that
// a file that cannot be used is refused at once, before any lock. The
// read of the shape unpacks the payload as well, into the change's
// private directory, so that the archive is read once.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>

#include "domain/manifest_check.h"
#include "domain/package_archive.h"
#include "domain/package_members.h"
#include "domain/semver_order.h"
#include "domain/store_names.h"
#include "domain/version_dir.h"
#include "transaction/stage_paths.h"
#include "change/handle.h"
#include "change/package_copy.h"
#include "change/problem_texts.h"
#include "change/unpack_dir.h"
#include "istoreutils/install.h"

namespace zv::change {
namespace {

// Unpacks the payload while the shape is read, as installation would
// unpack it into the stage. The first failure ends it (and the commit
// unpacks as it does without it, so that the failure is told there, as
// it always was); memory that ran out is kept to be told at once.
class Unpacking final : public MemberHook {
public:
    Unpacking(UnpackedVersion &into, const std::string &prefix, std::size_t room, int archive_fd)
        : into_(into), prefix_(prefix), room_(room), archive_fd_(archive_fd)
    {
    }

    void begin(archive *reader, const std::atomic<uint64_t> *file_bytes) override
    {
        version_.reset(::openat(into_.payload.dir.get(), into_.payload.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
        if (!version_) {
            failed_ = true;
            return;
        }
        progress_ = std::make_unique<ProgressReport>(ZV_PROGRESS_INSTALL, reader, archive_fd_,
                                                     &Unpacking::keep, &into_.payload.totals);
        progress_->count_archive_bytes(file_bytes);
        unpacker_ = std::make_unique<PayloadUnpacker>(prefix_, version_.get(), room_,
                                                      into_.payload.record, *progress_);
    }

    void member(archive *reader, archive_entry *entry) override
    {
        if (failed_)
            return;
        InstallFailure failure;
        if (unpacker_->member(reader, entry, &failure) != 0) {
            failed_ = true;
            no_memory_ = failure.error == ENOMEM;
        }
    }

    // Whether the whole payload was unpacked.
    bool whole() const { return !failed_ && unpacker_; }
    bool no_memory() const { return no_memory_; }

private:
    // The last report is the whole, which the commit hands on.
    static void keep(const zv_progress *progress, void *user)
    {
        *static_cast<zv_progress *>(user) = *progress;
    }

    UnpackedVersion &into_;
    const std::string &prefix_;
    const std::size_t room_;
    const int archive_fd_;
    UniqueFd version_;
    std::unique_ptr<ProgressReport> progress_;
    std::unique_ptr<PayloadUnpacker> unpacker_;
    bool failed_ = false;
    bool no_memory_ = false;
};

// An empty version directory in the change's private directory, which is
// made with the first; null when none can be had (a dry run makes none).
std::unique_ptr<UnpackedVersion> unpack_place(zv_change &change)
{
    if (change.dry_run())
        return nullptr;
    if (!change.unpack) {
        auto dir = std::make_unique<UnpackDir>();
        if (!dir->make(change.scope, change.uid))
            return nullptr;
        change.unpack = std::move(dir);
    }
    auto version = std::make_unique<UnpackedVersion>();
    if (!change.unpack->add_version(version->payload))
        return nullptr;
    return version;
}

bool named_already(const zv_change &change, const char *name)
{
    for (const auto &item : change.items)
        if (std::strcmp(item->name(), name) == 0)
            return true;
    return false;
}

// The room for a member's path below the version directory of `pkg` in
// the stage, where the change installs it: a path that fits there fits
// the live store, whose path is shorter.
std::size_t staged_payload_room(const zv_change &change, const zv_pkg &pkg)
{
    txn::TxnPaths paths;
    if (!txn::txn_paths(change.scope, change.uid, paths))
        return 0;
    Path dir;
    format_version_dir(dir, pkg.name, pkg.version);
    const std::size_t len = std::strlen(paths.staged[txn::kStore].c_str()) + 1 +
                            std::strlen(pkg.repo) + 1 + std::strlen(pkg.name) + 1 +
                            std::strlen(dir.c_str());
    return payload_room(len);
}

// Reads the private copy of `item`: its manifest, then what it publishes.
// Each failure is a refusal naming `file`.
bool read_package(zv_change &change, Item &item, const std::string &file, Problems &problems)
{
    change.step("Reading the manifest of " + file);
    std::optional<std::string> version_text;
    ManifestRead read = ::lseek(item.copy.get(), 0, SEEK_SET) == 0
                            ? read_package_manifest_fd(item.copy.get(), &item.manifest.pkg,
                                                       &version_text)
                            : ManifestRead::CannotOpen;
    // Memory that ran out is no fault of the file: the handle's boundary
    // refuses the change for it.
    if (read == ManifestRead::NoMemory)
        throw std::bad_alloc();
    if (read != ManifestRead::Ok) {
        problems.add(texts::bad_package(file, std::string("the file ") + manifest_read_text(read)));
        return false;
    }
    const zv_pkg &pkg = item.manifest.pkg;
    if (const char *problem = manifest_problem(pkg)) {
        problems.add(texts::bad_package(file, problem));
        return false;
    }
    const std::string form = version_text ? version_form_problem(version_text->c_str()) : "";
    if (!form.empty()) {
        problems.add(texts::bad_package(file, form));
        return false;
    }
    const SemVer version = SemVer::of(pkg.version);
    item.label = std::string(pkg.repo) + "/" + pkg.name + " " + version.text();
    const std::string prefix = payload_prefix(pkg.name, pkg.version);
    const std::size_t room = staged_payload_room(change, pkg);
    std::unique_ptr<UnpackedVersion> unpacked = unpack_place(change);
    std::optional<Unpacking> unpacking;
    if (unpacked)
        unpacking.emplace(*unpacked, prefix, room, item.copy.get());
    ArchiveMembers members = read_archive_shape(item.copy.get(), prefix, room, item.shape,
                                                unpacking ? &*unpacking : nullptr);
    if (members.no_memory || (unpacking && unpacking->no_memory()))
        throw std::bad_alloc();
    if (!members.readable) {
        problems.add(texts::bad_package(file, "the file cannot be read to its end"));
        return false;
    }
    if (!members.outside.empty()) {
        problems.add(texts::bad_member(file, members.outside.first(),
                                       outside_members_text(members.outside, prefix)));
        return false;
    }
    if (!members.too_long.empty()) {
        problems.add(texts::bad_member(file, members.too_long.first(),
                                       overlong_members_text(members.too_long)));
        return false;
    }
    if (unpacking && unpacking->whole()) {
        // The commit reports the whole as read.
        zv_progress &totals = unpacked->payload.totals;
        totals.archive_bytes = totals.archive_size;
        item.unpacked = std::move(unpacked);
    }
    return true;
}

} // namespace

int add_package(zv_change &change, bool update, int fd, const char *label, int reason,
                Problems &problems)
{
    if (change.state != State::Adding || fd < 0 || ::fcntl(fd, F_GETFD) < 0 ||
        reason < ZV_REASON_AS_BEFORE || reason > ZV_REASON_DEPENDENCY)
        return ZV_CHANGE_MISUSE;
    const std::string file = label ? label : "the package";
    if (change.rollback) {
        problems.add(texts::rollback_not_alone(change.where));
        return ZV_CHANGE_REFUSED;
    }
    auto item = std::make_unique<Item>();
    item->op = update ? Operation::Update : Operation::Merge;
    item->operand = file;
    item->reason = reason;
    if (int error = make_private_copy(fd, item->copy); error == ENOMEM) {
        throw std::bad_alloc();
    } else if (error != 0) {
        problems.add(texts::bad_package(file, std::string("it cannot be copied for reading (") +
                                                  std::strerror(error) + ")"));
        return ZV_CHANGE_REFUSED;
    }
    if (!read_package(change, *item, file, problems))
        return ZV_CHANGE_REFUSED;
    if (named_already(change, item->name())) {
        problems.add(texts::named_twice(item->name()));
        return ZV_CHANGE_REFUSED;
    }
    change.items.push_back(std::move(item));
    return ZV_CHANGE_OK;
}

int add_removal(zv_change &change, const char *name, Problems &problems)
{
    if (change.state != State::Adding || !name)
        return ZV_CHANGE_MISUSE;
    if (change.rollback) {
        problems.add(texts::rollback_not_alone(change.where));
        return ZV_CHANGE_REFUSED;
    }
    if (!single_component(name)) {
        problems.add(texts::bad_name(name));
        return ZV_CHANGE_REFUSED;
    }
    if (named_already(change, name)) {
        problems.add(texts::named_twice(name));
        return ZV_CHANGE_REFUSED;
    }
    auto item = std::make_unique<Item>();
    item->op = Operation::Remove;
    item->operand = name;
    change.items.push_back(std::move(item));
    return ZV_CHANGE_OK;
}

int add_orphans(zv_change &change, Problems &problems)
{
    if (change.state != State::Adding)
        return ZV_CHANGE_MISUSE;
    if (change.rollback) {
        problems.add(texts::rollback_not_alone(change.where));
        return ZV_CHANGE_REFUSED;
    }
    if (change.orphans) {
        problems.add(texts::named_twice("the orphans"));
        return ZV_CHANGE_REFUSED;
    }
    change.orphans = true;
    return ZV_CHANGE_OK;
}

int set_reason(zv_change &change, const char *name, int reason, Problems &problems)
{
    if (change.state != State::Adding || !name ||
        (reason != ZV_REASON_ASKED && reason != ZV_REASON_DEPENDENCY))
        return ZV_CHANGE_MISUSE;
    if (change.rollback) {
        problems.add(texts::rollback_not_alone(change.where));
        return ZV_CHANGE_REFUSED;
    }
    if (!single_component(name)) {
        problems.add(texts::bad_name(name));
        return ZV_CHANGE_REFUSED;
    }
    change.reasons.emplace_back(name, reason);
    return ZV_CHANGE_OK;
}

} // namespace zv::change
