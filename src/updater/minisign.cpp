/*
 * Parses minisign keys and signatures from Base64 text and checks Ed25519 signatures with
 * libsodium. read_public_key and read_signature both use file_lines to undo the outer Base64 and
 * split the text, then decode the inner Base64 lines into fixed-size fields. A Verifier takes the
 * two results, collects data through update and decides in finish, which is called once, after the
 * last chunk. verify runs that whole path over a single buffer.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "util/failure.hpp"
#include "util/text.hpp"

namespace bc::updater::minisign {

namespace {

// Keys and signatures are a few hundred bytes; anything far larger is no
// minisign file.
constexpr std::size_t max_file_base64 = 16 * 1024;
// Both prefixes include the trailing space. The trusted one is 17 characters long and is cut off
// before the comment is stored.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The static runs sodium_init once and keeps the answer for later calls. Zero means started now
// and one means already started, so both count as ready.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string_view what) {
    if (text.size() > max_file_base64) return fail("{} is too long", what);
    // Room for the decoded bytes, rounded up: 56 characters give 14 * 3 + 3 = 45 bytes, of which a
    // key line fills 42. The resize below trims the rest.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, so spaces and newlines inside the text are refused. Because an
    // end pointer is passed, the decoder can stop early and still report success; comparing it
    // with the end of the input catches trailing characters.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail("{} is not valid Base64", what);
    }
    out.resize(length);
    return out;
}

// The file's lines, a final newline allowed; a carriage return before each
// newline is dropped as minisign does.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text. "a\r\nb\n" gives "a" and "b", while an additional
    // blank line at the end counts as a line and changes the total.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// The returned lines are views into text, which the caller owns and must keep alive and unchanged
// while using them. A local string here would leave them dangling.
Result<std::vector<std::string_view>> file_lines(std::string_view base64, std::string& text, std::size_t count,
                                                 std::string_view what) {
    auto decoded = BC_TRY(decode_base64(base64, what));
    text.assign(decoded.begin(), decoded.end());
    if (!util::text::is_valid_utf8(text)) return fail("{} is not UTF-8", what);
    auto lines = split_lines(text);
    // An exact count, 2 for a key and 4 for a signature, also makes the callers' fixed indexes
    // valid.
    if (lines.size() != count) return fail("{} has {} lines, not {}", what, lines.size(), count);
    if (!lines[0].starts_with(untrusted_prefix)) return fail("{} has no untrusted comment", what);
    return lines;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view base64) {
    std::string text;
    auto lines = BC_TRY(file_lines(base64, text, 2, "the public key"));
    auto raw = BC_TRY(decode_base64((lines)[1], "the public key line"));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is tested
    // first so that the indexing and the copies below stay in bounds.
    if (raw.size() != 42 || (raw)[0] != 'E' || (raw)[1] != 'd') return fail("not an Ed25519 public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

Result<Signature> read_signature(std::string_view base64) {
    std::string text;
    auto lines = BC_TRY(file_lines(base64, text, 4, "the signature"));
    auto raw = BC_TRY(decode_base64((lines)[1], "the signature line"));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Unlike the key,
    // a signature may carry either letter case, and that case selects the form.
    if (raw.size() != 74 || (raw)[0] != 'E' || ((raw)[1] != 'd' && (raw)[1] != 'D')) {
        return fail("unsupported signature algorithm");
    }
    if (!(lines)[2].starts_with(trusted_prefix)) return fail("the signature has no trusted comment");
    auto global = BC_TRY(decode_base64((lines)[3], "the global signature"));
    if (global.size() != 64) return fail("the global signature has {} bytes, not 64", global.size());
    Signature signature;
    signature.prehashed = (raw)[1] == 'D';
    std::memcpy(signature.key_id.data(), raw.data() + 2, 8);
    std::memcpy(signature.signature.data(), raw.data() + 10, 64);
    signature.trusted_comment = std::string((lines)[2].substr(trusted_prefix.size()));
    std::memcpy(signature.global_signature.data(), global.data(), 64);
    return signature;
}

// The hash state lives in a plain 384-byte array in the class. A larger state would be written
// past its end, so the build stops instead.
static_assert(sizeof(crypto_generichash_state) <= 384);

// A constructor has no result to return, so a failed library start is ignored here and reported by
// finish, which asks for the same stored answer.
Verifier::Verifier(PublicKey key, Signature signature) : m_key(key), m_signature(std::move(signature)) {
    (void)sodium_ready();
    auto* state = reinterpret_cast<crypto_generichash_state*>(m_hash_state.data());
    crypto_generichash_init(state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Chunk borders do not matter to the hash: "ab" then "c" equals "abc". In the legacy form the
// bytes are dropped, so they must reach finish through its argument.
void Verifier::update(std::string_view chunk) {
    if (!m_signature.prehashed) return;
    auto* state = reinterpret_cast<crypto_generichash_state*>(m_hash_state.data());
    crypto_generichash_update(state, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

Result<void> Verifier::finish(std::string_view whole) {
    if (!sodium_ready()) return fail("the signature library did not start");
    // Matching ids prove nothing by themselves; they give a clearer error than a failed check when
    // the key is simply a different one.
    if (sodium_memcmp(m_key.key_id.data(), m_signature.key_id.data(), 8) != 0) {
        return fail("the signature was made with another key");
    }
    int checked = 0;
    if (m_signature.prehashed) {
        // The digest length must equal the one given to crypto_generichash_init, and finalizing
        // uses up the state.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        auto* state = reinterpret_cast<crypto_generichash_state*>(m_hash_state.data());
        crypto_generichash_final(state, digest.data(), digest.size());
        checked =
            crypto_sign_verify_detached(m_signature.signature.data(), digest.data(), digest.size(), m_key.key.data());
    } else {
        checked = crypto_sign_verify_detached(m_signature.signature.data(),
                                              reinterpret_cast<const unsigned char*>(whole.data()), whole.size(),
                                              m_key.key.data());
    }
    if (checked != 0) return fail("the signature does not match the artifact");
    // The signed message is the 64 raw signature bytes followed by the comment without its prefix,
    // so a 20-character comment makes 84 bytes. The explicit length keeps zero bytes in the
    // signature from ending the string.
    std::string global_message(reinterpret_cast<const char*>(m_signature.signature.data()), 64);
    global_message += m_signature.trusted_comment;
    if (crypto_sign_verify_detached(m_signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), m_key.key.data()) != 0) {
        return fail("the trusted comment does not match its signature");
    }
    return {};
}

// The data is handed over twice because each form reads it in only one place: prehashed in update,
// legacy in finish.
Result<void> verify(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data) {
    auto key = BC_TRY(read_public_key(public_key_base64));
    auto signature = BC_TRY(read_signature(signature_base64));
    Verifier verifier(key, std::move(signature));
    verifier.update(data);
    return verifier.finish(data);
}

}  // namespace bc::updater::minisign
