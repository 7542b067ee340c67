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

} // namespace
