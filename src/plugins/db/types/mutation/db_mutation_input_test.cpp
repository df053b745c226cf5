/*
 * Checks that each sampled mutation reports the expected position and names, and that a decoded
 * record survives wrapping. Public samples go through the JSON envelope reader first, while
 * internal ones are built directly from their structs.
 */
#include "plugins/db/types/mutation/db_mutation_input.hpp"

#include <gtest/gtest.h>

namespace {

using bc::Json;
namespace mt = bc::plugins::db::types::mutation;

// A failed read is recorded without stopping the test, and the default mutation, which sits at
// position 0, is returned so that the caller still has a value to inspect. The error text is only
// evaluated when the read has failed.
mt::DbMutationInput dbinput_from_envelope(const char* text) {
    auto read = bc::json::read<mt::ExecuteMutationInput>(Json::parse(text));
    EXPECT_TRUE(read) << read.error().to_string();
    return mt::DbMutationInput(read ? *read : mt::ExecuteMutationInput());
}

TEST(DbMutationInput, PublicMutationsKeepTheirCataloguePositions) {
    struct Case {
        const char* envelope;
        std::size_t position;
        const char* variant;
        const char* name;
    };
    // The samples include both ends of the catalogue, 0 and 76, and the separated llmProvider rows
    // at 70 and 74, so sorting or regrouping the catalogue shows up here. The two llmProvider rows
    // also pass their record as a positional array instead of an object.
    const Case cases[] = {
        {R"({"name":"appState.setActive","args":{"id":"c"}})", 0, "AppStateSetActive", "appState.setActive"},
        {R"({"name":"context.switchActive","args":{"fromContextId":"a","toContextId":"b"}})", 11, "ContextSwitchActive",
         "context.switchActive"},
        {R"({"name":"canvasAppUsage.record","args":{"canvasAppId":"a"}})", 12, "CanvasAppUsageRecord",
         "canvasAppUsage.record"},
        {R"({"name":"llmProvider.connect","args":["p","n","e","k","g"]})", 70, "LlmProviderConnect",
         "llmProvider.connect"},
        {R"({"name":"llmProvider.update","args":["p","n","e"]})", 74, "LlmProviderUpdate", "llmProvider.update"},
        {R"({"name":"searchHistory.record","args":{"id":"q","contextId":"c","query":"x"}})", 76, "SearchHistoryRecord",
         "searchHistory.record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        const mt::DbMutationInput input = dbinput_from_envelope(c.envelope);
        EXPECT_EQ(input.position(), c.position);
        EXPECT_EQ(input.variant_name(), c.variant);
        EXPECT_EQ(input.name(), c.name);
        EXPECT_EQ(mt::DbMutationInput::variant_name_at(c.position), c.variant);
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(input.public_mutation(), nullptr);
        EXPECT_EQ(input.public_mutation()->name(), c.name);
    }
}

TEST(DbMutationInput, InternalMutationsFollowThePublicOnes) {
    struct Case {
        mt::DbMutationInput input;
        std::size_t position;
        const char* variant;
    };
    // Rows follow the declaration order of the internal mutations, so inserting one in the middle
    // shifts the later positions. The third row uses the factory function instead of the struct.
    const Case cases[] = {
        {mt::ClaimLocalDataForUser{"u"}, 77, "ClaimLocalDataForUser"},
        {mt::RemoveCefProfile{"p"}, 78, "RemoveCefProfile"},
        {mt::DbMutationInput::set_context_cef_profile("c", "p"), 79, "SetContextCefProfile"},
        {mt::UpsertAgentResourceEmbedding{"c", "k", mt::AgentResourceType::File, {0.5}, "h"}, 80,
         "UpsertAgentResourceEmbedding"},
        {mt::RemoveAgentResourceEmbedding{"c", mt::AgentResourceType::CanvasApp, "k"}, 81,
         "RemoveAgentResourceEmbedding"},
        {mt::PruneFileEmbeddings{"c", {}}, 82, "PruneFileEmbeddings"},
    };
    // 77 public mutations plus 6 internal ones.
    EXPECT_EQ(mt::db_mutation_count, 83u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        EXPECT_EQ(c.input.position(), c.position);
        EXPECT_EQ(c.input.variant_name(), c.variant);
        // Internal mutations have no mutation name of their own.
        EXPECT_EQ(c.input.name(), c.variant);
        EXPECT_EQ(c.input.public_mutation(), nullptr);
        EXPECT_EQ(mt::DbMutationInput::variant_name_at(c.position), c.variant);
    }
    // Index 2 must remain the profile switch row, since get() requires the requested variant to be
    // the one held.
    const auto& profile_switch = cases[2].input.get<mt::SetContextCefProfile>();
    EXPECT_EQ(profile_switch.context_id, "c");
    EXPECT_EQ(profile_switch.cef_profile_id, "p");
    EXPECT_EQ(bc::json::enum_name(mt::AgentResourceType::MessengerChat), "messenger_chat");
}

TEST(DbMutationInput, PublicMutationIsCarriedUnchanged) {
    const mt::DbMutationInput input =
        dbinput_from_envelope(R"({"name":"canvasApp.updateRect","args":{"id":"a","positionX":3}})");
    const auto& rect = input.get<mt::CanvasAppUpdateRect>().args;
    EXPECT_EQ(rect.id, "a");
    EXPECT_EQ(rect.position_x.value(), 3.0);
    // A field absent from the JSON stays empty rather than becoming a zero.
    EXPECT_FALSE(rect.scale.has_value());
    EXPECT_TRUE(input == mt::DbMutationInput(mt::CanvasAppUpdateRect{rect}));
    // Both variants carry the same RectUpdateArgs record, so only the variant held, position 32
    // against 37, makes these unequal.
    EXPECT_FALSE(input == mt::DbMutationInput(mt::CanvasNoteUpdateRect{rect}));
}

}  // namespace
