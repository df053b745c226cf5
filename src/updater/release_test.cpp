// Version precedence and the release manifest's reader.

#include "updater/release.hpp"

#include <gtest/gtest.h>

#include "util/json_record.hpp"

namespace bc::updater::release {
namespace {

// The rows cover each step of the comparison: plain numbers, a pre-release below its release, a
// shorter list below a longer one, numbers below words, and numeric order where text order would
// differ (beta.2 and beta.11, 2.0.0 and 10.0.0).
TEST(ReleaseVersion, PrecedenceFollowsSemanticVersioningWithBuildMetadataLast) {
    // Each row: a < b.
    const std::pair<const char*, const char*> ordered[] = {
        {"1.4.9", "1.5.0"},
        {"1.5.0-beta.1", "1.5.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.5.0+1", "1.5.0+2"},
        {"1.5.0", "1.5.0+1"},
        {"1.5.0+2", "1.5.0+10"},
        {"1.5.0+9", "1.5.0+a"},
        {"2.0.0", "10.0.0"},
    };
    for (const auto& [a, b] : ordered) {
        SCOPED_TRACE(std::string(a) + " < " + b);
        auto va = parse_version(a);
        auto vb = parse_version(b);
        ASSERT_TRUE(va && vb);
        EXPECT_EQ(compare(*va, *vb), std::strong_ordering::less);
        // The reversed call catches an ordering that answers "less" both ways.
        EXPECT_EQ(compare(*vb, *va), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare(*parse_version("1.5.0+1"), *parse_version("1.5.0+1")), std::strong_ordering::equal);
    // "1.5.0-" and "1.5.0+" fail because a separator must be followed by an identifier, and
    // "1.5.0-01" because a numeric pre-release part may not start with zero.
    for (const char* bad : {"", "1.5", "1.5.0.1", "01.5.0", "1.5.0-01", "1.5.x", "1.5.0-", "1.5.0+", "1.5.0-a..b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_version(bad));
    }
}

// Parses with duplicates kept; otherwise the reader could not see the repeated fields that the
// failure cases rely on.
Result<Manifest> read_text(std::string_view text) {
    auto parsed = json::parse_keep_duplicates(text);
    EXPECT_TRUE(parsed) << text;
    return read_manifest(*parsed);
}

TEST(ReleaseManifest, ReadsTheVersionNotesAndThisPlatformsArtifact) {
    // The unknown "extra" is ignored and both leading "v" are dropped. The plain linux-x86_64
    // entry stands before the tar one, so getting the tar URL shows that the order of
    // platform_keys decides.
    auto m = read_text(R"({"name":"vv1.5.0","notes":"n","pub_date":"2026-12-19T08:00:00.5+01:00","extra":1,)"
                       R"("platforms":{"darwin-aarch64":{"url":"https://a/m","signature":"m"},)"
                       R"("linux-x86_64":{"url":"https://a/l","signature":"l"},)"
                       R"("linux-x86_64-tar":{"url":"https://a/t","signature":"t"}}})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->version_text, "1.5.0");
    EXPECT_EQ(m->notes, "n");
    auto artifact = platform_artifact(*m);
    ASSERT_TRUE(artifact);
    EXPECT_EQ(artifact->url, "https://a/t");

    auto fallback =
        read_text(R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"https://a/l","signature":"l"}}})");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(platform_artifact(*fallback)->url, "https://a/l");

    // Without platforms the top-level pair serves any platform.
    auto everywhere = read_text(R"({"version":"1.5.0","url":"https://a/all","signature":"s"})");
    ASSERT_TRUE(everywhere);
    EXPECT_EQ(platform_artifact(*everywhere)->signature, "s");

    // A manifest without an entry for this platform is still valid; the lookup just finds none.
    auto elsewhere = read_text(R"({"version":"1.5.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(platform_artifact(*elsewhere));
}

TEST(ReleaseManifest, BadManifestsFailWithTheReadersTexts) {
    // Each text is matched in full. "name" beside "version" is reported as a duplicate version,
    // because the key is mapped before it is recorded, and the array fails before any field is
    // looked at.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"notes":"x","url":"u","signature":"s"})", "missing field `version`"},
        {R"({"version":"1.5.0","version":"1.6.0","url":"u","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"1.5.0","name":"1.6.0","url":"u","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"1.5.0","notes":"a","notes":"b","url":"u","signature":"s"})", "duplicate field `notes`"},
        {R"({"version":"1.5.0","pub_date":"yesterday","url":"u","signature":"s"})",
         "invalid value for `pub_date`: `yesterday` is no RFC 3339 date and time"},
        {R"({"version":"1.5.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.5.0","url":"u"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u"}}})", "missing field `signature`"},
        {R"({"version":"1.5","url":"u","signature":"s"})",
         "unexpected end of input while parsing patch version number"},
        {R"({"version":5,"url":"u","signature":"s"})", "invalid type: integer `5`, expected a string"},
        {R"([1])", "invalid type: sequence, expected struct RemoteRelease"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto m = read_text(text);
        // Reading error() from a successful result is not allowed, so the test must stop here.
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().to_string(), reason);
    }
}

}  // namespace
}  // namespace bc::updater::release
