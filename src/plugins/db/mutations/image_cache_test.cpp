/*
 * Sends the image cache mutations as JSON envelopes and checks the result text and the table's
 * rows after each step. Every test starts from one seeded avatar, and the upsert table seeds it
 * again before each case, so no case depends on the one before.
 */
#include "plugins/db/mutations/image_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

constexpr const char* avatar_1 = "d3000000-0000-4000-8000-000000000001";
constexpr const char* avatar_2 = "d3000000-0000-4000-8000-000000000002";
// These chat ids serve only as reference text here; no chat rows are created for them.
constexpr const char* avatar_chat_1 = "d1000000-0000-4000-8000-000000000001";
constexpr const char* avatar_chat_2 = "d1000000-0000-4000-8000-000000000002";

// The kind is taken as text, not as the enum, so a case can send a spelling that the reader
// refuses.
std::string avatar_upsert(std::string_view id, std::string_view kind, std::string_view ref, std::string_view url) {
    return Json{{"name", "imageCache.upsert"}, {"args", Json{{"id", id}, {"kind", kind}, {"ref", ref}, {"url", url}}}}
        .dump();
}

class ImageCacheTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        seed_avatar();
    }

    // Clears the table first, so it can be called again within a test. It inserts by plain SQL, so
    // the seed does not depend on the mutation being tested.
    void seed_avatar() {
        exec("DELETE FROM image_cache");
        exec(
            fmt::format("INSERT INTO image_cache (id, kind, ref, url) VALUES ('{}', 'messenger-avatar', '{}', "
                        "'https://one.test/a.png')",
                        avatar_1, avatar_chat_1));
    }

    std::string avatars() { return rows("SELECT id, kind, ref, url FROM image_cache ORDER BY id"); }

    // Must match the row of seed_avatar, in the same JSON form that the query of avatars gives.
    std::string seeded() {
        return fmt::format(R"([{{"id":"{}","kind":"messenger-avatar","ref":"{}","url":"https://one.test/a.png"}}])",
                           avatar_1, avatar_chat_1);
    }
};

TEST_F(ImageCacheTest, UpsertKeepsEachRowOnItsOwnPicture) {
    struct Case {
        const char* name;
        std::string envelope;
        std::string outcome;
        std::string after;  // empty: the seeded row alone, unchanged
    };
    // For the inserted row, the closing bracket of the seeded text is cut off and the second row
    // appended. Its URL of two spaces shows that only an empty string is refused, not a blank one.
    // The upper case id is matched as a UUID but comes back in the message as it was sent.
    const std::vector<Case> cases = {
        {"same id, new url: the url is replaced",
         avatar_upsert(avatar_1, "messenger-avatar", avatar_chat_1, "https://two.test/b.png"), "OK",
         fmt::format(R"([{{"id":"{}","kind":"messenger-avatar","ref":"{}","url":"https://two.test/b.png"}}])", avatar_1,
                     avatar_chat_1)},
        {"a new id inserts a row", avatar_upsert(avatar_2, "messenger-avatar", avatar_chat_2, "  "), "OK",
         seeded().substr(0, seeded().size() - 1) +
             fmt::format(R"(,{{"id":"{}","kind":"messenger-avatar","ref":"{}","url":"  "}}])", avatar_2,
                         avatar_chat_2)},
        {"same id, another chat: refused, the first chat keeps its picture",
         avatar_upsert(avatar_1, "messenger-avatar", avatar_chat_2, "https://two.test/b.png"),
         fmt::format("imageCache {} belongs to another reference", avatar_1), ""},
        {"the same id in upper case is the same row",
         avatar_upsert(upper_case(avatar_1), "messenger-avatar", avatar_chat_2, "https://two.test/b.png"),
         fmt::format("imageCache {} belongs to another reference", upper_case(avatar_1)), ""},
        {"a new id for a chat that has an avatar",
         avatar_upsert(avatar_2, "messenger-avatar", avatar_chat_1, "https://two.test/b.png"),
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"image_cache_kind_ref_key\"",
         ""},
        {"an id that is no UUID", avatar_upsert("avatar", "messenger-avatar", avatar_chat_2, "u"),
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"avatar\"", ""},
        {"all empty: id first", avatar_upsert("", "messenger-avatar", "", ""), "id must be a non-empty string", ""},
        {"then ref", avatar_upsert(avatar_2, "messenger-avatar", "", ""), "ref must be a non-empty string", ""},
        {"then url", avatar_upsert(avatar_2, "messenger-avatar", avatar_chat_2, ""), "url must be a non-empty string",
         ""},
        {"a kind in another case is refused by the reader",
         avatar_upsert(avatar_2, "Messenger-Avatar", avatar_chat_2, "u"),
         "READ: unknown variant `Messenger-Avatar`, expected `messenger-avatar`", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed_avatar();
        EXPECT_EQ(run(c.envelope), c.outcome);
        // An empty expectation stands for the seeded row, so each refused case also proves that
        // nothing was written.
        EXPECT_EQ(avatars(), c.after.empty() ? seeded() : c.after);
    }
}

TEST_F(ImageCacheTest, RemoveDeletesTheRowAndIgnoresUnknownIds) {
    const auto remove = [](std::string_view id) {
        return Json{{"name", "imageCache.remove"}, {"args", Json{{"id", id}}}}.dump();
    };
    EXPECT_EQ(run(remove("")), "id must be a non-empty string");
    // The id is valid but has no row; the call succeeds and the seeded row must remain.
    EXPECT_EQ(run(remove(avatar_2)), "OK");
    EXPECT_EQ(avatars(), seeded());
    // The id is compared as a UUID in the database, so the upper case form deletes the row stored
    // from lower case.
    EXPECT_EQ(run(remove(upper_case(avatar_1))), "OK");
    EXPECT_EQ(avatars(), "[]");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
