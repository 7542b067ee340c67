// Signatures in minisign's formats, checked both ways against Debian's
// minisign: what we sign it verifies, and what it signs we verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "signature.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"

using namespace zvrepo;
using namespace zvtest;

namespace {

// Drives the signature library and the minisign program over the same files in /tmp/keys. The
// fixture creates that directory and runs minisign inside it, so a relative name in minisign's
// arguments and an absolute path in a library call meet in one file. Keys and signatures therefore
// pass between the two sides as text on disk, read back with the parse functions before use. The
// later tests feed in changed, foreign or broken input and expect a refusal, often with a telling
// error text.
const char *kMinisign = "/usr/bin/minisign";

class Signatures : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        // A fatal failure here makes gtest skip the test body, so no test runs without the crypto
        // library.
        ASSERT_TRUE(crypto_ready());
        mkdirs("/tmp/keys");
    }

    ToolRun minisign(const std::vector<std::string> &args)
    {
        return run_program(kMinisign, "minisign", args, ToolOptions{{}, -1, "/tmp/keys", 60});
    }
};

TEST_F(Signatures, OursVerifyWithMinisign)
{
    std::string error;
    ASSERT_TRUE(generate_key_pair("/tmp/keys/ours", error)) << error;
    EXPECT_EQ(mode_of("/tmp/keys/ours.sec"), 0600u);
    SecretKey key;
    ASSERT_TRUE(parse_secret_key(read_file("/tmp/keys/ours.sec"), key, error)) << error;
    const std::string message = "zvrepo-index 1\nserial 1\nvalid-until 1\n";
    write_file("/tmp/keys/index", message);
    // With only -m index given, minisign looks for the signature in index.minisig.
    write_file("/tmp/keys/index.minisig", sign_message(key, message, "serial:1\tfile:index"));
    ToolRun run = minisign({"-V", "-p", "ours.pub", "-m", "index"});
    EXPECT_EQ(run.status, 0) << run;
    // minisign prints the trusted comment once it verifies, so the tab inside it has to survive
    // signing.
    EXPECT_NE(run.out.find("serial:1\tfile:index"), std::string::npos) << run;

    // minisign also signs with a key we made.
    write_file("/tmp/keys/other", "other text\n");
    ToolRun signed_run = minisign({"-S", "-s", "ours.sec", "-m", "other"});
    EXPECT_EQ(signed_run.status, 0) << signed_run;
}

TEST_F(Signatures, MinisignsVerifyWithOursAndTamperingIsCaught)
{
    // -W makes a key without a password: minisign does not prompt, and parse_secret_key, which
    // takes no password, can read it.
    ToolRun gen = minisign({"-G", "-W", "-p", "theirs.pub", "-s", "theirs.sec"});
    ASSERT_EQ(gen.status, 0) << gen;
    write_file("/tmp/keys/index", "the signed bytes\n");
    ToolRun sign = minisign({"-S", "-s", "theirs.sec", "-m", "index", "-t", "serial:9"});
    ASSERT_EQ(sign.status, 0) << sign;

    std::string error;
    PublicKey pub;
    ASSERT_TRUE(parse_public_key(read_file("/tmp/keys/theirs.pub"), pub, error)) << error;
    Signature sig;
    std::string sig_text = read_file("/tmp/keys/index.minisig");
    ASSERT_TRUE(parse_signature(sig_text, sig, error)) << error;
    EXPECT_EQ(sig.trusted_comment, "serial:9");
    EXPECT_TRUE(verify_signature(pub, sig, "the signed bytes\n", error)) << error;

    EXPECT_FALSE(verify_signature(pub, sig, "the signed bytes.\n", error));
    // A copy, since sig itself is checked again below. Only the comment changes, from serial:9 to
    // serial:10, so the error must blame the trusted comment and not the message.
    Signature forged = sig;
    forged.trusted_comment = "serial:10";
    EXPECT_FALSE(verify_signature(pub, forged, "the signed bytes\n", error));
    EXPECT_NE(error.find("trusted comment"), std::string::npos) << error;

    // A key we made is another key: the id tells them apart.
    ASSERT_TRUE(generate_key_pair("/tmp/keys/ours", error)) << error;
    PublicKey ours;
    ASSERT_TRUE(parse_public_key(read_file("/tmp/keys/ours.pub"), ours, error)) << error;
    // The same signature and message passed with pub above; only the key differs.
    EXPECT_FALSE(verify_signature(ours, sig, "the signed bytes\n", error));

    // Their unencrypted secret key signs with ours, and minisign checks it.
    SecretKey theirs;
    ASSERT_TRUE(parse_secret_key(read_file("/tmp/keys/theirs.sec"), theirs, error)) << error;
    // Overwrites minisign's own signature, so the run below can only be checking ours.
    write_file("/tmp/keys/index.minisig", sign_message(theirs, "the signed bytes\n", "ours"));
    ToolRun verify = minisign({"-V", "-p", "theirs.pub", "-m", "index"});
    EXPECT_EQ(verify.status, 0) << verify;
}

TEST_F(Signatures, RefusesLegacyEncryptedAndMalformedInput)
{
    // A legacy (not prehashed) signature: minisign -l.
    ToolRun gen = minisign({"-G", "-W", "-p", "k.pub", "-s", "k.sec"});
    ASSERT_EQ(gen.status, 0) << gen;
    write_file("/tmp/keys/m", "bytes\n");
    ASSERT_EQ(minisign({"-S", "-l", "-s", "k.sec", "-m", "m"}).status, 0);
    Signature sig;
    std::string error;
    EXPECT_FALSE(parse_signature(read_file("/tmp/keys/m.minisig"), sig, error));
    EXPECT_NE(error.find("ED"), std::string::npos) << error;

    // An encrypted key: the byte after the algorithm names scrypt.
    std::string sec = read_file("/tmp/keys/k.sec");
    std::string encrypted = sec;
    // Skips the untrusted comment line; the base64 text starts here.
    size_t line = encrypted.find('\n') + 1;
    // Four base64 characters hold exactly three bytes, here E, d and S, so the rest of the key
    // keeps its place.
    encrypted.replace(line, 4, "RWRT");  // "Ed" "S?" in base64
    SecretKey key;
    EXPECT_FALSE(parse_secret_key(encrypted, key, error));
    EXPECT_NE(error.find("minisign -G -W"), std::string::npos) << error;

    // In turn: nothing at all, a comment with no signature, a line that is not base64, and one
    // byte over the size limit.
    for (const std::string &bad : {std::string(), std::string("untrusted comment: x\n"),
                                   std::string("untrusted comment: x\n!!!!\ntrusted comment: \nAAAA\n"),
                                   std::string(kMaxSignatureBytes + 1, 'A')})
        EXPECT_FALSE(parse_signature(bad, sig, error)) << bad.substr(0, 40);
    PublicKey pub;
    // The base64 decodes to 4 bytes, while a minisign public key has 42: algorithm, key id and
    // key.
    EXPECT_FALSE(parse_public_key("untrusted comment: x\nRWQAAA==\n", pub, error));
}

TEST_F(Signatures, KeyGenerationNeverReplacesAFile)
{
    // Only the secret half exists beforehand. The call must fail, leave its content alone and not
    // leave a lone k.pub behind.
    write_file("/tmp/keys/k.sec", "keep me");
    std::string error;
    EXPECT_FALSE(generate_key_pair("/tmp/keys/k", error));
    EXPECT_EQ(read_file("/tmp/keys/k.sec"), "keep me");
    EXPECT_FALSE(exists("/tmp/keys/k.pub"));
}

} // namespace
