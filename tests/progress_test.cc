// The progress callback of installation, backup and restore: what each
// report holds, and that an unset callback is never called.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/archive_helpers.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

std::vector<zv_progress> g_reports;

void record_report(const zv_progress *progress, void *user)
{
    EXPECT_EQ(user, &g_reports);
    g_reports.push_back(*progress);
}

class Progress : public testing::Test {
protected:
    void SetUp() override { g_reports.clear(); }
    void TearDown() override { zv_set_progress(nullptr, nullptr); }

    static uint64_t file_size(const std::string &path)
    {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return static_cast<uint64_t>(st.st_size);
    }

    // Reports only grow, all of one operation, and the last one counts
    // `files` members and `bytes` of contents.
    static void expect_reports(int32_t operation, uint64_t files, uint64_t bytes)
    {
        ASSERT_FALSE(g_reports.empty());
        for (size_t i = 0; i < g_reports.size(); ++i) {
            EXPECT_EQ(g_reports[i].operation, operation);
            if (i > 0) {
                EXPECT_GE(g_reports[i].files, g_reports[i - 1].files);
                EXPECT_GE(g_reports[i].bytes, g_reports[i - 1].bytes);
                EXPECT_GE(g_reports[i].archive_bytes, g_reports[i - 1].archive_bytes);
            }
        }
        EXPECT_EQ(g_reports.back().files, files);
        EXPECT_EQ(g_reports.back().bytes, bytes);
    }
};

// 3 MiB in one file: reported within the file as well as after it.
const std::string kLarge(3u << 20, 'x');

TEST_F(Progress, InstallationReportsEveryMemberAndEachMiB)
{
    zv_context ctx = user_istore();
    const std::string archive = "/tmp/tool-1.0.0.tar.gz";
    write_package(archive, {manifest_member("tool", "1.0.0", "core"),
                            dir_member("tool-1.0.0/files/"),
                            file_member("tool-1.0.0/files/big", kLarge),
                            file_member("tool-1.0.0/files/small", "small"),
                            link_member("tool-1.0.0/files/link", "small")});
    zv_set_progress(record_report, &g_reports);
    ASSERT_EQ(zv_install_pkg(&ctx, archive.c_str()), 0);
    // The manifest and the directory of the payload itself are no members
    // of it; the large file is reported at each of its three MiB too.
    expect_reports(ZV_PROGRESS_INSTALL, 3, kLarge.size() + 5);
    EXPECT_GE(g_reports.size(), 3u + 3u);
    for (const zv_progress &p : g_reports) {
        EXPECT_EQ(p.archive_size, file_size(archive));
        EXPECT_LE(p.archive_bytes, p.archive_size);
    }
    EXPECT_GT(g_reports.back().archive_bytes, 0u);

    // Unset again: nothing is reported.
    zv_set_progress(nullptr, &g_reports);
    g_reports.clear();
    ASSERT_EQ(zv_remove_pkg(&ctx, "tool", "core"), 0);
    ASSERT_EQ(zv_install_pkg(&ctx, archive.c_str()), 0);
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(Progress, BackupAndRestoreReportTheirMembers)
{
    mkdirs("/tmp/base/index/7");
    mkdirs("/tmp/base/store/7/core");
    mkdirs("/tmp/base/links/7");
    write_file("/tmp/base/index/7/index-1", "listed\n");
    write_file("/tmp/base/store/7/core/big", kLarge);
    zv_set_progress(record_report, &g_reports);
    ASSERT_EQ(zv_backup_istore("/tmp/b.tar.gz", "/tmp/base", "7"), 0);
    // Three tree tops, the index file, the repository and its file.
    expect_reports(ZV_PROGRESS_BACKUP, 6, 7 + kLarge.size());
    EXPECT_EQ(g_reports.back().archive_size, 0u);

    g_reports.clear();
    ASSERT_EQ(zv_restore_istore("/tmp/b.tar.gz", "/tmp/back", "t"), 0);
    expect_reports(ZV_PROGRESS_RESTORE, 6, 7 + kLarge.size());
    EXPECT_EQ(g_reports.back().archive_size, file_size("/tmp/b.tar.gz"));
    EXPECT_GT(g_reports.back().archive_bytes, 0u);
    EXPECT_EQ(read_file("/tmp/back/t/7/store/core/big"), kLarge);
}

} // namespace
