#include "plugins/db/mutations/execute_mutation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"

namespace {

using bc::Json;
namespace mt = bc::plugins::db::types::mutation;
namespace mutations = bc::plugins::db::mutations;
using bc::plugins::db::connection::EmbeddedDbConnection;

bc::plugins::db::connection::testing::TestServer* dispatch_test_server =
    bc::plugins::db::connection::testing::add_test_server({"mutations-dispatch", {}, {}});

// Routes whose handler has not landed yet, by variant name. Remove a name
// here when its handler replaces the route's not_available entry.
const std::vector<std::string_view> dispatch_unavailable_routes = {};

// One mutation of every position, with empty records.
template <std::size_t... P, std::size_t... I>
std::vector<mt::DbMutationInput> dispatch_every_variant(std::index_sequence<P...>, std::index_sequence<I...>) {
    std::vector<mt::DbMutationInput> out;
    (out.emplace_back(mt::ExecuteMutationInput(mt::PublicMutation(std::in_place_index<P>))), ...);
    (out.emplace_back(std::variant_alternative_t<I, mt::InternalMutation>{}), ...);
    return out;
}

class ExecuteMutationTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto connected = EmbeddedDbConnection::connect(dispatch_test_server->fresh_database());
        ASSERT_TRUE(connected) << connected.error().to_string();
        m_db.emplace(std::move(*connected));
    }

    std::optional<EmbeddedDbConnection> m_db;
};

TEST_F(ExecuteMutationTest, RoutesStillUnavailable) {
    std::vector<std::string_view> unavailable;
    for (std::size_t position : mutations::unavailable_positions()) {
        unavailable.push_back(mt::DbMutationInput::variant_name_at(position));
    }
    EXPECT_EQ(unavailable, dispatch_unavailable_routes);
}

TEST_F(ExecuteMutationTest, EveryUnavailableRouteAnswersWithItsName) {
    const auto all = dispatch_every_variant(std::make_index_sequence<mt::public_mutation_count>{},
                                            std::make_index_sequence<mt::internal_mutation_count>{});
    ASSERT_EQ(all.size(), mt::db_mutation_count);
    const auto unavailable = mutations::unavailable_positions();
    for (std::size_t position : unavailable) {
        const auto& mutation = all[position];
        SCOPED_TRACE(mutation.variant_name());
        ASSERT_EQ(mutation.position(), position);
        auto result = mutations::execute_mutation(*m_db, mutation);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), std::string(mutation.name()) + " is not available in this build");
        EXPECT_TRUE(result.error().contexts().empty());
    }
}

TEST_F(ExecuteMutationTest, ReadEnvelopeReachesTheRouteOfItsName) {
    // Every public route has its handler: the envelope reaches it, and its
    // first statement finds no schema on this server.
    auto read = bc::json::read<mt::ExecuteMutationInput>(Json::parse(R"(["imageCache.remove",{"id":"c"}])"));
    ASSERT_TRUE(read) << read.error().to_string();
    auto result = mutations::execute_mutation(*m_db, mt::DbMutationInput(*read));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "failed to execute embedded DB mutation SQL: relation \"image_cache\" does not exist");

    // An internal one reaches its handler, whose statement finds no schema on this server.
    result = mutations::execute_mutation(*m_db, mt::DbMutationInput(mt::RemoveAgentResourceEmbedding{}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "failed to execute embedded DB mutation SQL: relation \"agent_resource_embedding\" does not exist");

    // The connection is still usable outside a transaction.
    auto rows = m_db->query_rows("SELECT 1 AS one");
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
}

}  // namespace
