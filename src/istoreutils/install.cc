// zv_install_pkg: install a package archive into the istore of a context.
//
// The archive is read twice rather than held in memory: once as far as the
// manifest, which says where the package lands, and once through for the
// payload. zv_install_pkg opens it by its path for each pass; the change
// layer hands over a descriptor of its private copy, read from its start
// for each, and usually the payload as well, unpacked while the change
// read the archive's shape, so that the second pass is one rename. A
// version moves from absent to installed in the order version directory,
// files, index, links; a failure leaves what was done, and its result
// says how far it got.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/c_boundary.h"
#include "base/beneath.h"
#include "domain/package_archive.h"
#include "domain/package_members.h"
#include "domain/semver_order.h"
#include "istoreutils/index_writer.h"
#include "istoreutils/install.h"
#include "istoreutils/install_record.h"
#include "istoreutils/link_farm.h"
#include "domain/store_names.h"
#include "domain/layout.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "transaction/spare.h"

namespace {

// Repository, package and version directories are open to every user:
// privacy comes from the uid-level store directory alone.
constexpr mode_t kStoreDirMode = zv::layout::kOpenMode;
constexpr int kStoreOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// The package record of one installation; its contents go on every return.
struct OwnedPkg {
    zv_pkg pkg{};
    OwnedPkg() = default;
    OwnedPkg(const OwnedPkg &) = delete;
    OwnedPkg &operator=(const OwnedPkg &) = delete;
    ~OwnedPkg() { zv_free_pkg(&pkg); }
};

// The store, opened without following a link; a missing one is made
// first, as the package directory's chain would make it.
zv::UniqueFd open_store(const char *store, int scope)
{
    return zv::UniqueFd(open_or_make_path(store, kStoreOpenFlags, zv::layout::tree_mode(scope)));
}

// Makes the package directory chain and the new version directory below
// the store, and opens the repository directory (where the version's
// record goes) into `repo_out`, the package directory into `pkg_out` and
// the version directory into `out`.
// Everything is resolved from the store's descriptor without following a symbolic
// link: a user's store (or a stage, whose directory is the user's) may
// hold a link planted at the repository or package level, and root must
// not unpack through it. Returns 0, kInstallStoreFailed (a link in the
// way included) or kInstallAlreadyThere.
int make_version_dir(const zv_context *ctx, const zv_pkg &pkg, zv::UniqueFd &repo_out,
                     zv::UniqueFd &pkg_out, zv::UniqueFd &out)
{
    zv::UniqueFd store_fd = open_store(ctx->store, ctx->scope);
    if (!store_fd)
        return zv::kInstallStoreFailed;
    zv::UniqueFd repo_fd(zv::make_dirs_beneath(store_fd.get(), pkg.repo, kStoreDirMode));
    zv::UniqueFd pkg_fd(repo_fd ? zv::make_dirs_beneath(repo_fd.get(), pkg.name, kStoreDirMode)
                                : -1);
    if (!pkg_fd)
        return zv::kInstallStoreFailed;

    zv::Path name;
    zv::format_version_dir(name, pkg.name, pkg.version);
    // The version directory is made alone: its existing means that this
    // version is installed, and then nothing else is touched.
    if (make_dir_at(pkg_fd.get(), name.c_str(), kStoreDirMode) != 0)
        return errno == EEXIST ? zv::kInstallAlreadyThere : zv::kInstallStoreFailed;
    out.reset(::openat(pkg_fd.get(), name.c_str(), kStoreOpenFlags));
    repo_out = std::move(repo_fd);
    pkg_out = std::move(pkg_fd);
    return out ? 0 : zv::kInstallStoreFailed;
}

// Puts the payload that `prepared` holds in the place of the empty version
// directory `name` of `pkg_fd`, which make_version_dir has just made (so
// that its existing still tells an installed version, as it always did):
// a rename replaces an empty directory. False, with nothing changed, when
// it cannot be moved.
bool move_prepared(zv::PreparedPayload &prepared, int pkg_fd, const char *name)
{
    return ::renameat(prepared.dir.get(), prepared.name.c_str(), pkg_fd, name) == 0;
}

} // namespace

namespace {

zv::ManifestRead read_manifest(zv::ArchiveSource archive, zv_pkg *pkg,
                               std::optional<std::string> &version_text)
{
    if (!archive.path && ::lseek(archive.fd, 0, SEEK_SET) != 0)
        return zv::ManifestRead::CannotOpen;
    return archive.path ? zv::read_package_manifest(archive.path, pkg, &version_text)
                        : zv::read_package_manifest_fd(archive.fd, pkg, &version_text);
}

} // namespace

namespace {

// Fills `failure` (when given) with a cause that concerns no member and
// returns `result`.
int failed_for(zv::InstallFailure *failure, int result, const char *what, int error)
{
    if (failure) {
        failure->member.clear();
        failure->error = error;
        failure->cause = error == ENOMEM ? "memory ran out"
                         : error != 0    ? std::string(what) + ": " + std::strerror(error)
                                         : what;
    }
    return result;
}

} // namespace

int zv::install_package(const zv_context *ctx, ArchiveSource archive, zv_progress_fn progress_fn,
                        void *progress_user, InstallFailure *failure, PreparedPayload *prepared)
{
    if (!ctx || (!archive.path && archive.fd < 0))
        return zv::kInstallNotStarted;
    OwnedPkg owned;
    const zv_pkg &pkg = owned.pkg;
    // Every way of not getting a manifest from an archive that opened is
    // the same result: the archive holds no usable manifest.
    std::optional<std::string> version_text;
    switch (read_manifest(archive, &owned.pkg, version_text)) {
    case zv::ManifestRead::Ok: break;
    case zv::ManifestRead::CannotOpen: return zv::kInstallNotStarted;
    case zv::ManifestRead::NoMemory:
        return failed_for(failure, zv::kInstallNotStarted, "", ENOMEM);
    default: return zv::kInstallNoManifest;
    }
    if (!zv::usable_store_name(pkg.name) || !zv::usable_store_name(pkg.repo))
        return zv::kInstallNoManifest;
    // A version written otherwise than its directory ("1.07.1" of
    // NAME-1.7.1) names a directory the archive does not fill.
    if (version_text && !zv::version_form_problem(version_text->c_str()).empty())
        return zv::kInstallNoManifest;

    zv::Path package_dir;
    package_dir.format("%s/%s/%s", ctx->store, pkg.repo, pkg.name);
    zv::Path version_name;
    zv::format_version_dir(version_name, pkg.name, pkg.version);
    zv::Path version_dir;
    version_dir.format("%s/%s", package_dir.c_str(), version_name.c_str());

    // A stage's record learns of the package before its directory changes.
    // One that cannot take the note fails the installation before anything
    // is written: the commit would not know what the stage holds.
    if (zv::txn::note_touched(ctx, pkg.repo, pkg.name) == zv::txn::kNoteFailed)
        return failed_for(failure, zv::kInstallStoreFailed,
                          "the stage's record of its changes cannot be written", errno);

    zv::UniqueFd repo_fd, pkg_fd, version_fd;
    if (int rc = make_version_dir(ctx, pkg, repo_fd, pkg_fd, version_fd); rc != 0)
        return rc == zv::kInstallAlreadyThere
                   ? rc
                   : failed_for(failure, rc, "its directory in the store cannot be made", errno);

    zv::RecordBuilder unpacked;
    zv::RecordBuilder *record = &unpacked;
    if (prepared && move_prepared(*prepared, pkg_fd.get(), version_name.c_str())) {
        record = &prepared->record;
        zv::ProgressReport(ZV_PROGRESS_INSTALL, nullptr, archive.fd, progress_fn, progress_user)
            .replay(prepared->totals);
    } else if (zv::unpack_payload(archive, zv::payload_prefix(pkg.name, pkg.version),
                                  version_fd.get(), version_dir.c_str(), unpacked, progress_fn,
                                  progress_user, failure) != 0) {
        return zv::kInstallStoreFailed;
    }
    version_fd.reset();
    pkg_fd.reset();
    if (!record->write(repo_fd.get(), version_name.c_str(), pkg))
        return failed_for(failure, zv::kInstallStoreFailed, "its record cannot be written", errno);
    repo_fd.reset();

    // Without a readable `current` link the istore has no index to follow,
    // so it is not rebuilt.
    zv::Path current;
    current.format("%s/current", ctx->index);
    char target[zv::kPathMax];
    if (::readlink(current.c_str(), target, sizeof target - 1) < 0)
        return zv::kInstallIndexFailed;
    // Where the transaction asked for it, the commit rebuilds the index
    // once for all of its installations and removals.
    const bool deferred = zv::txn::index_rebuild_deferred(ctx) &&
                          zv::txn::note_index_deferred(ctx) == zv::txn::kNoted;
    if (!deferred && rebuild_index(ctx) != 0)
        return zv::kInstallIndexFailed;

    // A stage is relinked whole by its commit.
    if (ctx->staged == 0 && zv_link_pkg(ctx, version_dir.c_str()) != 0)
        return failed_for(failure, zv::kInstallStoreFailed,
                          "its files cannot be linked into the links tree", 0);
    return zv::kInstallOk;
}

namespace {

int install_pkg(const zv_context *ctx, const char *archive_path)
{
    if (!ctx || !archive_path)
        return zv::kInstallNotStarted;
    zv::txn::LiveChange change(ctx);
    zv::Path cwd;
    if (!::getcwd(cwd.data(), zv::Path::capacity))
        return zv::kInstallNotStarted;
    cwd.resync();

    zv_progress_fn fn = nullptr;
    void *user = nullptr;
    zv::process_progress(fn, user);
    int rc = zv::install_package(ctx, zv::ArchiveSource{archive_path, -1}, fn, user);
    if (rc == 0)
        (void)!::chdir(cwd.c_str());
    return rc;
}

} // namespace

extern "C" ZV_API int zv_install_pkg(const zv_context *ctx, const char *archive_path)
{
    return zv::at_c_boundary(zv::kInstallStoreFailed, [&] { return install_pkg(ctx, archive_path); });
}
