/*
 * Reads and writes minisign key and signature files and does the signing and checking with
 * libsodium. The parsers split a text into lines, decode the base64 ones to an exact size and cut
 * the bytes at fixed offsets; sign_message and generate_key_pair lay out the same bytes the other
 * way round, so a change of layout has to be made on both sides. A signature file carries two
 * signatures: one over the hash of the message, and one over the first signature followed by the
 * trusted comment. crypto_ready must have succeeded before keys are made or used.
 */
#include "signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <vector>

#include "file_text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace zvrepo {
namespace {

// The space at the end belongs to the prefix: parse_signature takes the comment from right after
// it, and a lost or added space would change the signed bytes.
constexpr const char *kUntrusted = "untrusted comment: ";
constexpr const char *kTrusted = "trusted comment: ";
// Marks key files, while kHashedAlg marks signatures; the two differ only in the case of the
// second letter.
constexpr uint8_t kPureAlg[2] = {'E', 'd'};
constexpr uint8_t kHashedAlg[2] = {'E', 'D'};
constexpr uint8_t kNoKdf[2] = {0, 0};
constexpr uint8_t kChecksumAlg[2] = {'B', '2'};

// Secret key file layout (minisign): algorithms, KDF salt and limits,
// then key id, secret key and checksum, the last three encrypted when a
// KDF is named.
constexpr size_t kSaltBytes = 32;
// The sum is 158 bytes; a public key has 42 and a signature 74. decode_base64 demands these sizes
// exactly, which is what makes the fixed offsets in the parsers valid.
constexpr size_t kSecretFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + 8 + 64 + 32;
constexpr size_t kPublicBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

// The results are views into the text, which must outlive them. A final newline adds no empty
// line: "a\nb\n" gives two lines, and "a\n\n" gives "a" and an empty one.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Succeeds only when the whole text is base64 and yields exactly the expected number of bytes. A
// text up to 3 bytes too long still fits the buffer and is refused by the length test, a longer
// one by libsodium itself.
bool decode_base64(std::string_view text, std::vector<uint8_t> &out, size_t expected)
{
    out.assign(expected + 3, 0);
    size_t length = 0;
    const char *end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != expected)
        return false;
    out.resize(length);
    return true;
}

std::string encode_base64(const uint8_t *data, size_t size)
{
    // The macro counts the terminating null as well, which the resize below cuts off: 42 bytes
    // need 56 characters, so 57 are reserved.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool starts_with(std::string_view s, const char *prefix)
{
    return s.substr(0, std::strlen(prefix)) == prefix;
}

// The key line of a key file: the second line after an untrusted
// comment, or the only line.
bool key_line(std::string_view text, std::string_view &line)
{
    std::vector<std::string_view> lines = lines_of(text);
    // A lone comment line is not taken for a key, so a file that lost its key line is refused
    // here.
    if (lines.size() == 1 && !starts_with(lines[0], kUntrusted)) {
        line = lines[0];
        return true;
    }
    if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
        return false;
    line = lines[1];
    return true;
}

// BLAKE2b with a 32-byte result over algorithm, key id and secret key. Writing and reading a key
// both use it, so the order of the updates is part of the file format.
void checksum(const uint8_t alg[2], const KeyId &id, const uint8_t *sk, uint8_t out[32])
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, alg, 2);
    crypto_generichash_update(&state, id.data(), id.size());
    crypto_generichash_update(&state, sk, 64);
    crypto_generichash_final(&state, out, 32);
}

// BLAKE2b with a 64-byte result. Signing and verifying must share it, since the signature covers
// this hash and not the message itself.
void prehash(std::string_view message, uint8_t out[crypto_generichash_BYTES_MAX])
{
    crypto_generichash(out, crypto_generichash_BYTES_MAX,
                       reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                       nullptr, 0);
}

// Putting the signature in front ties the comment to it: a comment moved over from another
// signature fails the global check.
std::vector<uint8_t> global_message(const std::array<uint8_t, 64> &sig, std::string_view comment)
{
    std::vector<uint8_t> m(sig.begin(), sig.end());
    m.insert(m.end(), comment.begin(), comment.end());
    return m;
}

// Writes a new file (never replacing one) with `mode` and all of `text`.
bool write_new_file(const std::string &path, const std::string &text, mode_t mode,
                    std::string &error)
{
    // O_EXCL lets the open fail when the path exists, even as a symbolic link, so an existing key
    // cannot be overwritten.
    zv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!zv::write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

SecretKey::~SecretKey()
{
    // Unlike a plain memset before the end of an object's life, sodium_memzero is not optimised
    // away. The id is left alone, as it appears in public files.
    sodium_memzero(key.data(), key.size());
}

bool crypto_ready()
{
    // sodium_init returns 1 when it has already run, so repeated calls succeed too.
    return sodium_init() >= 0;
}

std::string key_id_text(const KeyId &id)
{
    // The id is printed from its last byte to its first: 8C 57 E7 69 A3 8A CD FE becomes
    // "FECD8AA369E7578C". Each snprintf also writes a null, which the next pair overwrites, so 16
    // digits need 17 bytes.
    char text[17];
    for (size_t i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
    return text;
}

bool parse_public_key(std::string_view text, PublicKey &key, std::string &error)
{
    std::string_view line;
    std::vector<uint8_t> raw;
    if (!key_line(text, line) || !decode_base64(line, raw, kPublicBytes)) {
        error = "not a minisign public key";
        return false;
    }
    if (std::memcmp(raw.data(), kPureAlg, 2) != 0) {
        error = "not an Ed25519 public key";
        return false;
    }
    // The key is filled only after both checks, so a refused text leaves it unchanged.
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return true;
}

bool parse_secret_key(std::string_view text, SecretKey &key, std::string &error)
{
    std::string_view line;
    std::vector<uint8_t> raw;
    if (!key_line(text, line) || !decode_base64(line, raw, kSecretFileBytes)) {
        error = "not a minisign secret key";
        return false;
    }
    // Wipes the decoded bytes on every return below. It holds a reference, so raw must not be
    // resized from here on: a reallocation would leave the old bytes behind unwiped.
    struct Wipe {
        std::vector<uint8_t> &v;
        ~Wipe() { sodium_memzero(v.data(), v.size()); }
    } wipe{raw};
    if (std::memcmp(raw.data(), kPureAlg, 2) != 0 ||
        std::memcmp(raw.data() + 4, kChecksumAlg, 2) != 0) {
        error = "not an Ed25519 minisign secret key";
        return false;
    }
    // Tested before the key bytes are used, because under a KDF the id, key and checksum are
    // ciphertext and would only show up as a checksum that does not match.
    if (std::memcmp(raw.data() + 2, kNoKdf, 2) != 0) {
        error = "the secret key is encrypted with a password, which zvrepo does not read; make "
                "a key without one with 'minisign -G -W' or 'zvrepo --keygen BASE'";
        return false;
    }
    // Skips algorithms, salt and limits, which are 54 bytes. The id is at 54, the key at 62 and
    // the checksum at 126, ending at 158.
    const uint8_t *p = raw.data() + 2 + 2 + 2 + kSaltBytes + 8 + 8;
    std::memcpy(key.id.data(), p, 8);
    std::memcpy(key.key.data(), p + 8, 64);
    const uint8_t *stored = p + 8 + 64;
    uint8_t expected[32];
    checksum(kPureAlg, key.id, key.key.data(), expected);
    static const uint8_t zero[32] = {};
    // minisign leaves the checksum of an unencrypted key zero.
    if (std::memcmp(stored, expected, 32) != 0 && std::memcmp(stored, zero, 32) != 0) {
        error = "the secret key is damaged (its checksum does not match)";
        return false;
    }
    return true;
}

// The trusted comment must hold no line break, as parse_signature accepts exactly four lines. The
// untrusted comment is covered by neither signature.
std::string sign_message(const SecretKey &key, std::string_view message,
                         std::string_view trusted_comment)
{
    uint8_t hash[crypto_generichash_BYTES_MAX];
    prehash(message, hash);
    uint8_t raw[kSignatureBytes];
    std::memcpy(raw, kHashedAlg, 2);
    std::memcpy(raw + 2, key.id.data(), 8);
    crypto_sign_detached(raw + 10, nullptr, hash, sizeof hash, key.key.data());
    std::array<uint8_t, 64> sig;
    std::memcpy(sig.data(), raw + 10, 64);
    std::vector<uint8_t> global = global_message(sig, trusted_comment);
    uint8_t global_sig[64];
    crypto_sign_detached(global_sig, nullptr, global.data(), global.size(), key.key.data());
    return std::string(kUntrusted) + "signature from zvrepo secret key " + key_id_text(key.id) +
           "\n" + encode_base64(raw, sizeof raw) + "\n" + kTrusted + std::string(trusted_comment) +
           "\n" + encode_base64(global_sig, sizeof global_sig) + "\n";
}

bool parse_signature(std::string_view text, Signature &sig, std::string &error)
{
    if (text.size() > kMaxSignatureBytes) {
        error = "the signature is larger than " + std::to_string(kMaxSignatureBytes) + " bytes";
        return false;
    }
    std::vector<std::string_view> lines = lines_of(text);
    std::vector<uint8_t> raw, global;
    // The count is tested first, since the later conditions index the lines.
    if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) ||
        !decode_base64(lines[1], raw, kSignatureBytes) || !starts_with(lines[2], kTrusted) ||
        !decode_base64(lines[3], global, 64)) {
        error = "not a minisign signature";
        return false;
    }
    // An "Ed" signature covers the message itself, while verify_signature hashes the message first
    // and could not match it.
    if (std::memcmp(raw.data(), kHashedAlg, 2) != 0) {
        error = "not a prehashed (ED) signature; sign with a current minisign or zvrepo";
        return false;
    }
    std::memcpy(sig.id.data(), raw.data() + 2, 8);
    std::memcpy(sig.signature.data(), raw.data() + 10, 64);
    sig.trusted_comment = lines[2].substr(std::strlen(kTrusted));
    std::memcpy(sig.global_signature.data(), global.data(), 64);
    return true;
}

bool verify_signature(const PublicKey &key, const Signature &sig, std::string_view message,
                      std::string &error)
{
    // The id is not covered by either signature. Comparing it gives a clearer message for a wrong
    // key; the proof lies in the two checks below.
    if (key.id != sig.id) {
        error = "signed with key " + key_id_text(sig.id) + ", not with key " + key_id_text(key.id);
        return false;
    }
    uint8_t hash[crypto_generichash_BYTES_MAX];
    prehash(message, hash);
    if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0) {
        error = "the signature does not match the signed file";
        return false;
    }
    // Until this second check passes, the trusted comment is just text from the file and must not
    // be relied on.
    std::vector<uint8_t> global = global_message(sig.signature, sig.trusted_comment);
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        error = "the signature does not cover its trusted comment";
        return false;
    }
    return true;
}

bool generate_key_pair(const std::string &base, std::string &error)
{
    std::array<uint8_t, 32> pk;
    SecretKey sk;
    // The id is random and not derived from the key. It is what links the two key files and the
    // signatures made with them.
    randombytes_buf(sk.id.data(), sk.id.size());
    crypto_sign_keypair(pk.data(), sk.key.data());

    uint8_t pub[kPublicBytes];
    std::memcpy(pub, kPureAlg, 2);
    std::memcpy(pub + 2, sk.id.data(), 8);
    std::memcpy(pub + 10, pk.data(), 32);

    // The zero fill also supplies the salt and the KDF limits, which have no use without a KDF.
    std::vector<uint8_t> sec(kSecretFileBytes, 0);
    struct Wipe {
        std::vector<uint8_t> &v;
        ~Wipe() { sodium_memzero(v.data(), v.size()); }
    } wipe{sec};
    std::memcpy(sec.data(), kPureAlg, 2);
    std::memcpy(sec.data() + 2, kNoKdf, 2);
    std::memcpy(sec.data() + 4, kChecksumAlg, 2);
    uint8_t *p = sec.data() + 2 + 2 + 2 + kSaltBytes + 8 + 8;
    std::memcpy(p, sk.id.data(), 8);
    std::memcpy(p + 8, sk.key.data(), 64);
    checksum(kPureAlg, sk.id, sk.key.data(), p + 8 + 64);

    std::string id = key_id_text(sk.id);
    std::string sec_text = std::string(kUntrusted) + "minisign secret key " + id + " (unencrypted)\n" +
                           encode_base64(sec.data(), sec.size()) + "\n";
    std::string pub_text = std::string(kUntrusted) + "minisign public key " + id + "\n" +
                           encode_base64(pub, sizeof pub) + "\n";
    bool ok = write_new_file(base + ".sec", sec_text, 0600, error);
    // Wiped before the result is looked at, so that a failed write does not skip it.
    sodium_memzero(sec_text.data(), sec_text.size());
    if (!ok)
        return false;
    // Without its public half the new secret key file is removed again; left in place, it would
    // also make the next attempt with the same base fail, as files are never replaced.
    if (!write_new_file(base + ".pub", pub_text, 0644, error)) {
        ::unlink((base + ".sec").c_str());
        return false;
    }
    return true;
}

} // namespace zvrepo
