#pragma once

// Release signatures in the minisign format, checked in process. The built-in
// key and a release's signature are the Base64 texts of minisign's own files:
// the public key (an untrusted comment and the key line) and the signature (an
// untrusted comment, the signature line, the trusted comment and the global
// signature line). "Ed" signs the bytes themselves, "ED" their BLAKE2b-512.
// The key ids must match, and the global signature over the signature and the
// trusted comment must verify, so neither another key's signature nor an
// edited trusted comment passes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::updater::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// From the Base64 text of a public-key file.
Result<PublicKey> read_public_key(std::string_view base64);
// From the Base64 text of a signature file.
Result<Signature> read_signature(std::string_view base64);

// Feeds the signed bytes chunk by chunk: a prehashed signature hashes them as
// they come, a legacy one needs the whole artefact at the end.
class Verifier {
public:
    Verifier(PublicKey key, Signature signature);
    void update(std::string_view chunk);
    // Whether update() does any work (the prehashed form).
    bool hashes_pieces() const { return m_signature.prehashed; }
    // `whole` is every byte fed (read only for the legacy form).
    Result<void> finish(std::string_view whole);

private:
    PublicKey m_key;
    Signature m_signature;
    alignas(64) std::array<std::uint8_t, 384> m_hash_state{};
};

// The whole check over bytes in hand.
Result<void> verify(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data);

}  // namespace bc::updater::minisign
