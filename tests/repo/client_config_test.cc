// The configuration reader's forms of a repository URL: the origin it
// keeps is the URL without trailing slashes, and still a URL.
#include <gtest/gtest.h>

#include "client_config.h"
#include "support/sandbox.h"

using namespace zvrepo;
using namespace zvtest;

namespace {

TEST(ClientConfig, KeepsEachRepositoryAsAUrlWithoutTrailingSlashes)
{
    ASSERT_TRUE(crypto_ready());
    struct Case {
        const char *line;
        const char *origin;
    } cases[] = {
        {"https://repo.example/core", "https://repo.example/core"},
        {"https://repo.example/core//", "https://repo.example/core"},
        {"  http://127.0.0.1:8080/  # local", "http://127.0.0.1:8080"},
        // The root directory: cut to "file:" it would be no URL, and every
        // fetch from it would fail.
        {"file:///", "file:///"},
        {"file:////", "file:///"},
    };
    for (const Case &c : cases) {
        mkdirs("/tmp/config");
        write_file("/tmp/config/repositories", std::string(c.line) + "\n");
        ClientConfig config;
        std::string error;
        ASSERT_TRUE(load_client_config("/tmp/config", config, error)) << c.line << ": " << error;
        ASSERT_EQ(config.origins.size(), 1u) << c.line;
        EXPECT_EQ(config.origins[0], c.origin) << c.line;
        EXPECT_FALSE(url_scheme(config.origins[0]).empty()) << c.line;
    }
}

// zvget.conf sets the limits of a transfer, each within its range; the
// defaults stand for what it leaves out.
TEST(ClientConfig, ReadsTheLimitsOfATransferWithinTheirRanges)
{
    struct Case {
        const char *text;
        bool accepted;
        TransferLimits limits;
    } cases[] = {
        {"", true, {15, 30, 1024, 16384}},
        {"connect-timeout 5\nstall-timeout 10 # seconds\nmin-rate 1\ndeadline-rate 1073741824\n",
         true, {5, 10, 1, 1073741824}},
        {"min-rate 0\n", false, {}},
        {"deadline-rate 1073741825\n", false, {}},
        {"stall-timeout 3601\n", false, {}},
        {"min-rate 1k\n", false, {}},
        {"deadline 60\n", false, {}},
    };
    for (const Case &c : cases) {
        mkdirs("/tmp/config");
        write_file("/tmp/config/zvget.conf", c.text);
        ClientConfig config;
        std::string error;
        ASSERT_EQ(load_client_config("/tmp/config", config, error), c.accepted) << c.text << error;
        if (!c.accepted) {
            EXPECT_NE(error.find("\"min-rate BYTES\" or \"deadline-rate BYTES\" (1 to 1073741824)"),
                      std::string::npos)
                << error;
            continue;
        }
        EXPECT_EQ(config.limits.connect_timeout, c.limits.connect_timeout) << c.text;
        EXPECT_EQ(config.limits.stall_timeout, c.limits.stall_timeout) << c.text;
        EXPECT_EQ(config.limits.min_rate, c.limits.min_rate) << c.text;
        EXPECT_EQ(config.limits.deadline_rate, c.limits.deadline_rate) << c.text;
    }
}

} // namespace
