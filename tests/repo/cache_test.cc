// The download cache shared by clients that each take its lock only for
// moments: what one commit enters never undoes another's, and the
// leftovers of killed clients are swept without touching a live one's
// partial files, however slow it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/sha256.h"
#include "cache.h"
#include "index_format.h"
#include "signature.h"
#include "support/sandbox.h"

using namespace zvrepo;
using namespace zvtest;

namespace {

const std::string kCache = "/tmp/cache";
const std::string kPackages = kCache + "/packages";

// The hidden names of the packages directory: marks and partial files.
std::vector<std::string> hidden()
{
    std::vector<std::string> out;
    for (const std::string &name : list_dir(kPackages))
        if (name[0] == '.')
            out.push_back(name);
    return out;
}

// A download of `data` into `cache`, verified and kept for its commit.
void download(Cache &cache, const std::string &data)
{
    std::string path, error;
    zv::UniqueFd fd = cache.new_download(path, error);
    ASSERT_TRUE(fd) << error;
    ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    cache.keep_package(path, zv::sha256_hex(data), data.size());
}

class CacheTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(crypto_ready()); }
};

TEST_F(CacheTest, ACommitSweepsTheLeftoversOfKilledClientsAndNoLiveOnes)
{
    Cache live;
    std::string error;
    ASSERT_TRUE(live.open(kCache, error)) << error;
    download(live, "slow, and not done yet");
    const std::vector<std::string> live_names = hidden();
    ASSERT_EQ(live_names.size(), 2u);  // its mark and its partial file

    // A client killed mid-download: its mark's lock went with it.
    int status = run_in_child([] {
        Cache killed;
        std::string e;
        if (!killed.open(kCache, e))
            return 1;
        zv::UniqueFd fd = killed.new_download(e, e);
        ::_exit(fd ? 0 : 1);  // no destructor removes anything
        return 1;
    });
    ASSERT_EQ(status, 0);
    // Killed between making its mark and locking it, killed with its mark
    // removed, and a partial file of an older version (no mark at all).
    write_file(kPackages + "/.owner-00000000000000aa", "");
    write_file(kPackages + "/.part-00000000000000aa-0", "part");
    write_file(kPackages + "/.part-00000000000000bb-3", "part");
    write_file(kPackages + "/.part-1234abcd", "part");
    // Neither a cached package nor another hidden name is a leftover.
    write_file(kPackages + "/" + zv::sha256_hex("kept"), "kept");
    ASSERT_EQ(hidden().size(), 2u + 2u + 4u);

    Cache next;
    ASSERT_TRUE(next.open(kCache, error)) << error;
    download(next, "done");
    ASSERT_TRUE(next.commit(error)) << error;
    EXPECT_EQ(hidden().size(), live_names.size() + 1) << "the next client's own mark stays while it lives";
    for (const std::string &name : live_names)
        EXPECT_TRUE(exists(kPackages + "/" + name)) << name;
    EXPECT_EQ(read_file(kPackages + "/" + zv::sha256_hex("done")), "done");
    EXPECT_EQ(read_file(kPackages + "/" + zv::sha256_hex("kept")), "kept");

    // Emptying the cache leaves a live client's partial files too, and
    // its commit still enters them.
    ASSERT_TRUE(next.clean(error)) << error;
    EXPECT_FALSE(exists(kPackages + "/" + zv::sha256_hex("done")));
    for (const std::string &name : live_names)
        EXPECT_TRUE(exists(kPackages + "/" + name)) << name;
    ASSERT_TRUE(live.commit(error)) << error;
    EXPECT_EQ(read_file(kPackages + "/" + zv::sha256_hex("slow, and not done yet")),
              "slow, and not done yet");
}

// Two clients that fetched the same package, or an index of the origin,
// enter them one after the other: a file in place that verifies stays,
// a damaged one is replaced, and a newer index is never replaced by an
// older one.
TEST_F(CacheTest, ACommitKeepsWhatAnotherEnteredMeanwhileWhenItVerifies)
{
    const std::string data = "package bytes";
    const std::string final_path = kPackages + "/" + zv::sha256_hex(data);
    std::string error;
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged in place" : "verified in place");
        Cache first, second;
        ASSERT_TRUE(first.open(kCache, error) && second.open(kCache, error)) << error;
        download(first, data);
        download(second, data);
        ASSERT_TRUE(first.commit(error)) << error;
        if (damaged)
            write_file(final_path, "package bytez");
        struct stat before;
        ASSERT_EQ(::stat(final_path.c_str(), &before), 0);
        ASSERT_TRUE(second.commit(error)) << error;
        struct stat after;
        ASSERT_EQ(::stat(final_path.c_str(), &after), 0);
        EXPECT_EQ(read_file(final_path), data);
        EXPECT_EQ(before.st_ino == after.st_ino, !damaged);
        ASSERT_TRUE(first.clean(error)) << error;
    }

    Cache newer, older;
    ASSERT_TRUE(newer.open(kCache, error) && older.open(kCache, error)) << error;
    const std::string origin = "https://repo.example/core";
    auto index_text = [](uint64_t serial) {
        Index i;
        i.serial = serial;
        i.valid_until = 4000000000;
        return format_index(i);
    };
    const std::string index2 = index_text(2);
    newer.keep_index(origin, 2, index2, "signature 2");
    older.keep_index(origin, 1, index_text(1), "signature 1");
    ASSERT_TRUE(newer.commit(error)) << error;
    ASSERT_TRUE(older.commit(error)) << error;
    std::string index, signature;
    ASSERT_TRUE(older.read_index(origin, index, signature));
    EXPECT_EQ(index, index2);
    EXPECT_EQ(signature, "signature 2");
}

} // namespace
