// Release signatures against keys and signatures that Debian's minisign made,
// every tampered case cross-checked with `minisign -V`.

#include "updater/minisign.hpp"

#include "updater/testing_minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bc::updater::minisign {
namespace {

namespace fs = std::filesystem;

using testing::base64;
using testing::read_file;

// The temporary stream closes at the end of the statement, so the bytes have left it before the
// next minisign run opens the file.
void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Four Base64 characters yield at most three bytes, so a buffer as long as the text is large
// enough before it is cut to the decoded length. With a null end pointer libsodium also rejects
// text it can't consume to the end.
std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

// getline drops the newlines and gives no extra empty line for a final one, so joined(lines_of(x))
// returns x unchanged when x ends in a newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Flips one byte of a line's Base64 payload.
std::string flip_in_line(const std::string& file, std::size_t line, std::size_t offset) {
    // The line index starts at zero, and the offset counts decoded bytes, not characters.
    // Re-encoding keeps the Base64 valid, so a refusal comes from the changed content and not from
    // broken text.
    auto lines = lines_of(file);
    std::string raw = unbase64(lines[line]);
    raw[offset] = static_cast<char>(raw[offset] ^ 0x01);
    lines[line] = base64(raw);
    return joined(lines);
}

class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::minisign_installed()) {
            GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
        }
        ASSERT_EQ(sodium_init() >= 0, true);
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a mutable
        // string and is copied to dir only after the call succeeded.
        std::string pattern = (fs::temp_directory_path() / "bc-minisign-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_TRUE(testing::make_minisign_key(dir, "a"));
        ASSERT_TRUE(testing::make_minisign_key(dir, "b"));
        // 300000 bytes span several 65536-byte chunks. Every seventh byte takes the low byte of
        // its index (index 259 gives 3), so the content is neither uniform nor plain text.
        data = std::string(300000, 'x');
        for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
        write_file(dir / "data", data);
        // Key a signs twice, first in the prehashed form with a known trusted comment, then with
        // -l in the legacy form; key b signs the same data. The outputs data.ED and data.Ed differ
        // only in case, so the temporary folder must be on a case-sensitive file system.
        ASSERT_EQ(run("-S -s " + q(dir / "a.key") + " -m " + q(dir / "data") + " -x " + q(dir / "data.ED") +
                      " -t 'release 1.5.0'"),
                  0);
        ASSERT_EQ(run("-S -l -s " + q(dir / "a.key") + " -m " + q(dir / "data") + " -x " + q(dir / "data.Ed")), 0);
        ASSERT_EQ(run("-S -s " + q(dir / "b.key") + " -m " + q(dir / "data") + " -x " + q(dir / "data.other")), 0);
    }
    void TearDown() override {
        // GoogleTest runs this after a skipped or failed SetUp too, when dir may still be empty.
        if (!dir.empty()) fs::remove_all(dir);
    }

    static std::string q(const fs::path& path) { return testing::quoted(path); }
    static int run(const std::string& args) { return testing::run_minisign(args); }
    // minisign's own verdict on a signature file and data.
    bool minisign_accepts(const std::string& pub, const std::string& signature, const std::string& bytes) {
        // Each call overwrites the same three files, so a verdict depends on the arguments alone.
        // Any non-zero exit counts as a refusal, whatever its cause.
        write_file(dir / "case.pub", pub);
        write_file(dir / "case.sig", signature);
        write_file(dir / "case.data", bytes);
        return run("-V -q -p " + q(dir / "case.pub") + " -m " + q(dir / "case.data") + " -x " + q(dir / "case.sig")) ==
               0;
    }

    fs::path dir;
    std::string data;
};

TEST_F(MinisignTest, BothFormsVerifyAndEveryTamperingIsRefusedAsMinisignRefusesIt) {
    const std::string pub_a = read_file(dir / "a.pub");
    const std::string pub_b = read_file(dir / "b.pub");
    const std::string prehashed = read_file(dir / "data.ED");
    const std::string legacy = read_file(dir / "data.Ed");
    std::string flipped_data = data;
    // 12345 is not a multiple of 7, so this byte is still 'x' (0x78) and becomes 'X' (0x58).
    flipped_data[12345] ^= 0x20;
    auto edited_comment = lines_of(prehashed);
    // Index 2 is the trusted comment. The signature over the data still holds after this edit;
    // only the global signature on the last line covers the comment.
    edited_comment[2] = "trusted comment: release 9.9.9";

    struct Case {
        const char* name;
        std::string pub;
        std::string signature;
        std::string bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"prehashed", pub_a, prehashed, data, true},
        {"legacy", pub_a, legacy, data, true},
        {"prehashed, a byte of data flipped", pub_a, prehashed, flipped_data, false},
        {"legacy, a byte of data flipped", pub_a, legacy, flipped_data, false},
        {"a byte of the signature flipped", pub_a, flip_in_line(prehashed, 1, 40), data, false},
        {"the signature's key id flipped", pub_a, flip_in_line(prehashed, 1, 3), data, false},
        {"the key's id flipped", flip_in_line(pub_a, 1, 3), prehashed, data, false},
        {"the trusted comment edited", pub_a, joined(edited_comment), data, false},
        {"a byte of the global signature flipped", pub_a, flip_in_line(prehashed, 3, 10), data, false},
        {"another key's signature", pub_a, read_file(dir / "data.other"), data, false},
        {"signed by a, checked with b", pub_b, prehashed, data, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // verify takes each whole file wrapped in Base64 once more, whereas the command below gets
        // the plain file text. Both must reach the verdict in the table.
        auto result = verify(base64(c.pub), base64(c.signature), c.bytes);
        EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().to_string());
        EXPECT_EQ(minisign_accepts(c.pub, c.signature, c.bytes), c.accepted);
    }
}

TEST_F(MinisignTest, TextsThatAreNoMinisignFilesAreRefusedWithTheirReason) {
    const std::string pub = base64(read_file(dir / "a.pub"));
    const std::string signature = read_file(dir / "data.ED");
    const auto sig_lines = lines_of(signature);
    struct Case {
        const char* name;
        std::string pub;
        std::string signature;
        const char* text;
    };
    // Each row spoils one thing, and the expected text shows which check answers first: the bytes
    // that are not UTF-8 also lack proper lines, yet the encoding is what gets reported. "RWQ=" is
    // valid Base64 but decodes to two bytes, too few for a key.
    const Case cases[] = {
        {"a key that is not Base64", "not base64!", base64(signature), "the public key is not valid Base64"},
        {"a signature that is not Base64", pub, "@@@@", "the signature is not valid Base64"},
        {"a signature that is not UTF-8", pub, base64("\xff\xfe\n\n\n\n"), "the signature is not UTF-8"},
        {"a truncated signature", pub, base64(sig_lines[0] + "\n" + sig_lines[1] + "\n"),
         "the signature has 2 lines, not 4"},
        {"a truncated key", base64("untrusted comment: x\n"), base64(signature), "the public key has 1 lines, not 2"},
        {"a key line cut short", base64("untrusted comment: x\nRWQ=\n"), base64(signature),
         "not an Ed25519 public key"},
        {"no untrusted comment", pub, base64("x\n" + sig_lines[1] + "\n" + sig_lines[2] + "\n" + sig_lines[3]),
         "the signature has no untrusted comment"},
        {"no trusted comment", pub, base64(sig_lines[0] + "\n" + sig_lines[1] + "\ncomment: x\n" + sig_lines[3] + "\n"),
         "the signature has no trusted comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify(c.pub, c.signature, data);
        // error() may be read only when there is no value, so an unexpected success has to end the
        // test here.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.text);
    }
}

TEST_F(MinisignTest, APrehashedSignatureChecksChunksFedAsTheyArrive) {
    auto key = read_public_key(base64(read_file(dir / "a.pub")));
    auto signature = read_signature(base64(read_file(dir / "data.ED")));
    ASSERT_TRUE(key && signature);
    EXPECT_TRUE(signature->prehashed);
    EXPECT_EQ(signature->trusted_comment, "release 1.5.0");
    Verifier verifier(*key, *signature);
    // The 300000 bytes go in as four chunks of 65536 and a last one of 37856, which substr
    // shortens by itself.
    for (std::size_t at = 0; at < data.size(); at += 65536) verifier.update(std::string_view(data).substr(at, 65536));
    // The prehashed form never looks at the whole.
    EXPECT_TRUE(verifier.finish({}));
}

}  // namespace
}  // namespace bc::updater::minisign
