#include "plugins/db/embedding_hook/embedding_hook.hpp"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bc::plugins::db::embedding_hook {
namespace {

using types::mutation::AgentResourceType;

class EmbeddingHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
    }
    const platform::shell::AppHandle& app() const { return m_app->handle(); }

    std::optional<platform::shell::App> m_app;
};

TEST_F(EmbeddingHookTest, CancellingAbortsAndForgetsOnlyThePendingIdentities) {
    ASSERT_TRUE(app().manage(EmbeddingDebounceState{}));
    auto& state = app().state<EmbeddingDebounceState>();
    const EmbeddingJobIdentity note{"c1", AgentResourceType::CanvasNote, "n1"};
    const EmbeddingJobIdentity chat{"c1", AgentResourceType::MessengerChat, "chat-1"};
    const EmbeddingJobIdentity kept{"c2", AgentResourceType::CanvasNote, "n1"};
    std::vector<std::string> aborted;
    std::vector<runtime::Receiver<PendingEmbeddingJob>> receivers;
    for (const auto& identity : {note, kept}) {
        auto [tx, rx] = runtime::unbounded_channel<PendingEmbeddingJob>();
        receivers.push_back(std::move(rx));
        state.pending->tasks.emplace(identity, PendingTask{std::move(tx), [&aborted, identity] {
                                                                aborted.push_back(identity.context_id);
                                                            }});
    }

    cancel_embedding_jobs(app(), {chat, note});

    EXPECT_EQ(aborted, (std::vector<std::string>{"c1"}));
    EXPECT_EQ(state.pending->tasks.size(), 1u);
    EXPECT_TRUE(state.pending->tasks.contains(kept));
    EXPECT_EQ(receivers[0].try_recv().error(), runtime::RecvError::Disconnected) << "the job channel is closed";
    EXPECT_EQ(receivers[1].try_recv().error(), runtime::RecvError::Empty);
}

TEST_F(EmbeddingHookTest, AnEmptyListTakesNoLockAndAMissingStateIsNoError) {
    cancel_embedding_jobs(app(), {{"c1", AgentResourceType::File, "f"}});  // no state registered

    ASSERT_TRUE(app().manage(EmbeddingDebounceState{}));
    auto& state = app().state<EmbeddingDebounceState>();
    std::lock_guard held(state.pending->mutex);
    auto done = std::async(std::launch::async, [this] { cancel_embedding_jobs(app(), {}); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace bc::plugins::db::embedding_hook
