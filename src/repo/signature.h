// Detached signatures in minisign's formats, made and checked with
// libsodium: key files, prehashed ("ED") signatures with a trusted
// comment, and the global signature over signature and comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zvrepo {

// A signature file is refused beyond this size, before it is parsed; so
// is a secret key file beyond its own.
inline constexpr size_t kMaxSignatureBytes = 8192;
inline constexpr size_t kMaxSecretKeyBytes = 4096;

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
};

// The secret key is wiped when the record goes away.
struct SecretKey {
    KeyId id{};
    std::array<uint8_t, 64> key{};
    SecretKey() = default;
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    ~SecretKey();
};

struct Signature {
    KeyId id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// Makes libsodium ready; false when it cannot be used.
bool crypto_ready();

// "FECD8AA369E7578C": the key id as minisign prints it.
std::string key_id_text(const KeyId &id);

// A public key file (an untrusted comment line and the key line), or the
// key line alone. False with `error` set when it is not an Ed25519 key.
bool parse_public_key(std::string_view text, PublicKey &key, std::string &error);

// An unencrypted secret key file. An encrypted key is refused, with a
// message that says how to make one that is not.
bool parse_secret_key(std::string_view text, SecretKey &key, std::string &error);

// The text of a signature file for `message`.
std::string sign_message(const SecretKey &key, std::string_view message,
                         std::string_view trusted_comment);

// Parses a signature file; only prehashed ("ED") signatures are taken.
bool parse_signature(std::string_view text, Signature &sig, std::string &error);

// True when `sig` was made by `key` over `message`, and its global
// signature covers its trusted comment.
bool verify_signature(const PublicKey &key, const Signature &sig, std::string_view message,
                      std::string &error);

// Writes BASE.pub and BASE.sec (the secret key unencrypted, mode 0600,
// neither file replacing one that exists). False with `error` set.
bool generate_key_pair(const std::string &base, std::string &error);

} // namespace zvrepo
