// Fuzz target: the minisign-format readers (public key, secret key,
// signature) and the verification of a repository index over them, as
// zvget meets them (accept_index: the signature checked with a trusted key,
// then the index parsed). An input is three parts split at the first two
// NUL bytes: a key file, a signature file and the signed index. Besides
// the sanitizers' findings it checks that:
// - nothing is thrown, a refusal has one clean line of message, and a
//   signature file past kMaxSignatureBytes is refused;
// - an index that accept_index takes verifies with the key, and once it
//   verifies, a change of one byte of the index or of the trusted comment
//   (the place and the new byte chosen from the input) never verifies,
//   neither alone nor through accept_index;
// - what the writer (sign_message) signs with a fixed key over the
//   input's index, under the input's trusted comment, parses back with
//   that comment, verifies, and fails after the same one-byte changes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sodium.h>
#include <string>
#include <string_view>

#include "client_config.h"
#include "index_format.h"
#include "origin_index.h"
#include "output_checks.h"
#include "signature.h"

using zvfuzz::finding;

namespace {

const std::string kOrigin = "https://repo.example/core";

zvrepo::PublicKey g_public;
zvrepo::SecretKey g_secret;

// A position below `size` and a byte other than `old`, from `choice`.
std::size_t place(std::uint64_t choice, std::size_t size) { return choice % size; }
char other_byte(std::uint64_t choice, char old)
{
    return static_cast<char>(old ^ static_cast<char>(1 + (choice >> 32) % 255));
}

bool verifies(const zvrepo::PublicKey &key, const zvrepo::Signature &sig, std::string_view message)
{
    std::string error;
    bool ok = false;
    try {
        ok = zvrepo::verify_signature(key, sig, message, error);
    } catch (...) {
        finding("verify_signature let an exception escape");
    }
    if (!ok)
        zvfuzz::check_refusal(error);
    return ok;
}

bool accepted(const zvrepo::PublicKey &key, const std::string &index, const std::string &sig_text)
{
    zvrepo::ClientConfig config;
    config.dir = "/etc/zarvane";
    zvrepo::TrustedKey trusted;
    trusted.file = "/etc/zarvane/keys/repo.pub";
    trusted.key = key;
    config.keys.push_back(trusted);
    zvrepo::Index parsed;
    std::string error;
    bool ok = false;
    try {
        ok = zvrepo::accept_index(config, kOrigin, index, sig_text, false, parsed, error);
    } catch (...) {
        finding("accept_index let an exception escape");
    }
    if (!ok)
        zvfuzz::check_refusal(error);
    return ok;
}

// A signature that verifies over `index` stops verifying once one byte of
// the index or of its trusted comment changes.
void check_one_byte_changes(const zvrepo::PublicKey &key, const zvrepo::Signature &sig,
                            const std::string &index, const std::string &sig_text,
                            std::uint64_t choice)
{
    if (!index.empty()) {
        std::string changed = index;
        std::size_t at = place(choice, changed.size());
        changed[at] = other_byte(choice, changed[at]);
        if (verifies(key, sig, changed))
            finding("a signature verifies after a change of one byte of the index");
        if (accepted(key, changed, sig_text))
            finding("accept_index takes an index changed in one byte");
    }
    if (!sig.trusted_comment.empty()) {
        zvrepo::Signature changed = sig;
        std::size_t at = place(choice, changed.trusted_comment.size());
        changed.trusted_comment[at] = other_byte(choice, changed.trusted_comment[at]);
        if (verifies(key, changed, index))
            finding("a signature verifies after a change of one byte of its trusted comment");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!zvrepo::crypto_ready())
        finding("libsodium cannot be used");
    // A fixed key, so that every run signs the same way.
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    crypto_sign_seed_keypair(g_public.key.data(), g_secret.key.data(), seed.data());
    g_public.id = g_secret.id = {1, 2, 3, 4, 5, 6, 7, 8};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t first = input.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
    const std::string key_text(input.substr(0, first));
    const std::string sig_text(first == std::string_view::npos
                                   ? std::string_view()
                                   : input.substr(first + 1, second == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : second - first - 1));
    const std::string index(second == std::string_view::npos ? std::string_view()
                                                             : input.substr(second + 1));
    const std::uint64_t choice = std::hash<std::string_view>()(input);

    zvrepo::PublicKey key;
    zvrepo::SecretKey secret;
    zvrepo::Signature sig;
    std::string error;
    bool have_key = false, have_sig = false;
    try {
        if (!(have_key = zvrepo::parse_public_key(key_text, key, error)))
            zvfuzz::check_refusal(error);
        if (!zvrepo::parse_secret_key(key_text, secret, error))
            zvfuzz::check_refusal(error);
        if (!(have_sig = zvrepo::parse_signature(sig_text, sig, error)))
            zvfuzz::check_refusal(error);
    } catch (...) {
        finding("a minisign reader let an exception escape");
    }
    if (have_sig && sig_text.size() > zvrepo::kMaxSignatureBytes)
        finding("a signature file past its cap was accepted");
    if (have_sig && sig.trusted_comment.find('\n') != std::string::npos)
        finding("a trusted comment holds a newline");

    if (have_key && have_sig) {
        const bool taken = accepted(key, index, sig_text);
        const bool good = verifies(key, sig, index);
        if (taken && !good)
            finding("accept_index takes an index whose signature does not verify");
        if (good)
            check_one_byte_changes(key, sig, index, sig_text, choice);
    }

    // The writer's own signature over this index, under this comment (a
    // comment is one line, and the reader drops a carriage return that
    // ends one).
    std::string comment = have_sig ? sig.trusted_comment : "timestamp:1\tfile:zvrepo.index";
    while (!comment.empty() && comment.back() == '\r')
        comment.pop_back();
    const std::string signed_text = zvrepo::sign_message(g_secret, index, comment);
    zvrepo::Signature mine;
    if (!zvrepo::parse_signature(signed_text, mine, error)) {
        if (signed_text.size() <= zvrepo::kMaxSignatureBytes)
            finding("what sign_message wrote does not parse", error);
        return 0;
    }
    if (mine.trusted_comment != comment || mine.id != g_secret.id)
        finding("what sign_message wrote parses to another comment or key", mine.trusted_comment);
    if (!verifies(g_public, mine, index))
        finding("what sign_message wrote does not verify");
    check_one_byte_changes(g_public, mine, index, signed_text, choice);
    return 0;
}
