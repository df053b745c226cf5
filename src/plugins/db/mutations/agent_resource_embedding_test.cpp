#include "plugins/db/mutations/agent_resource_embedding.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/mutations/testing_statements.hpp"

namespace bc::plugins::db::mutations::agent_resource_embedding {
namespace {

using namespace mutations::testing;

TEST(AgentResourceEmbeddingHash, IsTheLowerCaseHexSha256OfTheUtf8Bytes) {
    EXPECT_EQ(content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(content_hash("\xc3\xa9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

class AgentResourceEmbeddingTest : public CanvasFixture {};

// Each live row of an embedded table costs at most its two reads; other
// tables, live geometry-only rows and a deleted chat cost nothing.
TEST_F(AgentResourceEmbeddingTest, DetectionSendsOnlyTheStatementsItsRowsNeed) {
    const std::vector<live::DirtyIdentity> dirty = {
        {"canvas_split", split_1, ctx_a, false},
        {"canvas_file", file_1, ctx_a, false},
        {"canvas_app", app_1, ctx_a, false},
        {"context", ctx_a, ctx_a, false},
        {"messenger_chat", "any", std::nullopt, true},
        {"canvas_note", note_1, ctx_a, false},
        {"canvas_app", app_2, ctx_a, true},
    };
    const GeometryOnlyRows geometry = {{"canvas_app", app_1}, {"canvas_app", app_2}};
    RecordingExecutor recorded(conn());
    auto found = detect_embedding_jobs(recorded, dirty, geometry);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(
        recorded.heads(),
        (std::vector<std::string>{
            "SELECT context_id::text AS context_id, content FROM canvas_note WHERE id = $1::uuid AND deleted = false",
            "SELECT content_hash FROM agent_resource_embedding WHERE context_id = $1::uuid AND resource_type = "
            "$2::agent_resource_type AND resource_key = $3",
            "DELETE FROM agent_resource_embedding WHERE context_id = $1::uuid AND resource_type = "
            "$2::agent_resource_type AND resource_key = $3"}))
        << "a deleted row is removed even when it is geometry-only";
    EXPECT_EQ(found->start,
              (std::vector<PendingEmbeddingJob>{job::Resource{ctx_a, AgentResourceType::CanvasNote, note_1, "one"}}));
    EXPECT_EQ(found->cancel,
              (std::vector<EmbeddingJobIdentity>{identity::MessengerChat{"any"},
                                                 identity::Resource{AgentResourceType::CanvasApp, ctx_a, app_2}}));
}

TEST_F(AgentResourceEmbeddingTest, AFailingReadIsTheExecutorsErrorUnchanged) {
    const std::vector<live::DirtyIdentity> dirty = {{"canvas_note", "not-a-uuid", ctx_a, false}};
    auto found = detect_embedding_jobs(conn(), dirty, {});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().to_string(), "invalid input syntax for type uuid: \"not-a-uuid\"");
    EXPECT_TRUE(found.error().contexts().empty());
}

}  // namespace
}  // namespace bc::plugins::db::mutations::agent_resource_embedding
