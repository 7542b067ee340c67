// The size caps of the readers that take bytes from the network or from
// a user, each at its edge: an input of exactly the cap is read, one byte
// more is refused, and for the reason of the cap.
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/read_budget.h"
#include "client_config.h"
#include "domain/current_index.h"
#include "index_format.h"
#include "signature.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "zarvane_repo.h"

using namespace zvrepo;
using namespace zvtest;

namespace {

const std::string kHeader = "zvrepo-index 1\nserial 1\nvalid-until 1800000000\n";

std::string pkg_line(size_t i, const std::string &conflicts, const std::string &description)
{
    // Built by appending: g++ 12 at -O3 takes a literal + std::string for
    // an overlap (-Wrestrict).
    std::string name = "p";
    name += std::to_string(i);
    std::string line = "pkg\tcore\t";
    line += name;
    line += "\t1.0.0\t";
    line += name;
    line += ".zvpkg\t1\t";
    line += std::string(64, 'a');
    line += "\t-\t";
    line += conflicts;
    line += "\t";
    line += description;
    line += "\n";
    return line;
}

// An index of exactly `size` bytes: lines with descriptions of up to
// 4 KiB, the last two sharing what is left.
std::string index_of_size(size_t size)
{
    std::string text = kHeader;
    for (size_t i = 0; text.size() < size; ++i) {
        const size_t room = size - text.size() - pkg_line(i, "-", "").size();
        size_t desc = room;
        if (room > kMaxDescriptionBytes)
            desc = room - kMaxDescriptionBytes < 200 ? room / 2 : kMaxDescriptionBytes;
        text += pkg_line(i, "-", std::string(desc, 'd'));
    }
    return text;
}

// One package line of exactly `size` bytes before its newline, made long
// by its conflict list ("x,x,...").
std::string index_with_line(size_t size)
{
    const size_t list = size - (pkg_line(0, "", "d").size() - 1);
    std::string conflicts = list % 2 ? "x" : "xy";
    while (conflicts.size() < list)
        conflicts += ",x";
    return kHeader + pkg_line(0, conflicts, "d");
}

bool index_reads(const std::string &text, std::string &error)
{
    Index index;
    return parse_index(text, index, error);
}

// A signature file of exactly `size` bytes: the writer's, its untrusted
// comment made longer.
std::string signature_of_size(const SecretKey &key, size_t size)
{
    std::string text = sign_message(key, "the index\n", "timestamp:1\tfile:zvrepo.index");
    text.insert(text.find('\n'), size - text.size(), 'x');
    return text;
}

// A key file of exactly `size` bytes, its first line made longer.
std::string key_file_of_size(const std::string &path, size_t size)
{
    std::string text = read_file(path);
    text.insert(text.find('\n'), size - text.size(), 'x');
    return text;
}

// A key file of the configuration of exactly `size` bytes: the key, one
// origin and comment lines.
std::string config_key_of_size(const std::string &pub, size_t size)
{
    std::string text = pub + "origin https://repo.example/core\n";
    while (size - text.size() >= 4097 + 2)
        text += "#" + std::string(4095, 'c') + "\n";
    return text + "#" + std::string(size - text.size() - 2, 'c') + "\n";
}

// A sparse index file of `size` bytes behind a `current` link.
void index_directory_with_file_of(uint64_t size)
{
    mkdirs("/tmp/index");
    ::unlink("/tmp/index/current");
    ASSERT_EQ(::symlink("index-big", "/tmp/index/current"), 0);
    int fd = ::open("/tmp/index/index-big", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

bool current_index_reads(uint64_t size, zv::ReadBudget budget, std::string &error)
{
    index_directory_with_file_of(size);
    std::string text, file;
    zv::CurrentIndex read = zv::read_current_index("/tmp/index", budget, text, file);
    if (read == zv::CurrentIndex::Read && text.size() == size)
        return true;
    error = read == zv::CurrentIndex::TooLarge ? "too large" : "not read whole";
    return false;
}

class ReaderCaps : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        ASSERT_TRUE(crypto_ready());
        mkdirs("/tmp/keys");
        std::string error;
        ASSERT_TRUE(generate_key_pair("/tmp/keys/repo", error)) << error;
        ASSERT_TRUE(parse_secret_key(read_file("/tmp/keys/repo.sec"), secret_, error)) << error;
        ASSERT_TRUE(parse_public_key(read_file("/tmp/keys/repo.pub"), public_, error)) << error;
    }

    SecretKey secret_;
    PublicKey public_;
};

TEST_F(ReaderCaps, AtTheCapReadOnePastRefused)
{
    struct Cap {
        const char *what;
        uint64_t cap;
        // Whether an input of `size` bytes at the capped place is read;
        // `error` says why not.
        std::function<bool(uint64_t size, std::string &error)> reads;
        const char *refusal;  // part of the message one past the cap
    } caps[] = {
        {"repository index", kMaxIndexBytes,
         [](uint64_t size, std::string &error) { return index_reads(index_of_size(size), error); },
         "larger than 67108864 bytes"},
        {"line of the index", kMaxLineBytes,
         [](uint64_t size, std::string &error) { return index_reads(index_with_line(size), error); },
         "is longer than 65536 bytes"},
        {"description", kMaxDescriptionBytes,
         [](uint64_t size, std::string &error) {
             return index_reads(kHeader + pkg_line(0, "-", std::string(size, 'd')), error);
         },
         "has an unusable description"},
        {"signature file", kMaxSignatureBytes,
         [this](uint64_t size, std::string &error) {
             Signature sig;
             return parse_signature(signature_of_size(secret_, size), sig, error) &&
                    verify_signature(public_, sig, "the index\n", error);
         },
         "larger than 8192 bytes"},
        {"secret key file", kMaxSecretKeyBytes,
         [](uint64_t size, std::string &error) {
             write_file("/tmp/keys/big.sec", key_file_of_size("/tmp/keys/repo.sec", size), 0600);
             char *message = nullptr;
             int rc = zv_repo_publish("/tmp/repo", nullptr, 0, "/tmp/keys/big.sec", 30, nullptr,
                                      nullptr, nullptr, &message);
             error = message ? message : "";
             std::free(message);
             return rc == ZV_REPO_OK;
         },
         "too large for a key"},
        {"key file of the configuration", kMaxConfigBytes,
         [](uint64_t size, std::string &error) {
             mkdirs("/tmp/config/keys");
             write_file("/tmp/config/keys/repo.pub",
                        config_key_of_size(read_file("/tmp/keys/repo.pub"), size));
             ClientConfig config;
             return load_client_config("/tmp/config", config, error) && config.keys.size() == 1;
         },
         "too large"},
        {"index file of a user istore", zv::ReadBudget::kUserBytes,
         [](uint64_t size, std::string &error) {
             return current_index_reads(size, zv::ReadBudget::user_istore(), error);
         },
         "too large"},
        {"index file of the system istore", zv::kMaxIndexFileBytes,
         [](uint64_t size, std::string &error) {
             return current_index_reads(size, zv::ReadBudget::unlimited(), error);
         },
         "too large"},
    };
    for (const Cap &c : caps) {
        std::string error;
        EXPECT_TRUE(c.reads(c.cap, error)) << c.what << " at its cap: " << error;
        error.clear();
        EXPECT_FALSE(c.reads(c.cap + 1, error)) << c.what << " one past its cap";
        EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
    }
}

} // namespace
