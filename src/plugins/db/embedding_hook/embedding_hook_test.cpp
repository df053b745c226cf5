/*
 * Checks cancellation through a real application handle: which entries leave the map, in what
 * order their abort callbacks run, and what the receiving ends of their channels then report. The
 * fixture builds an application for each test and does not register the debounce state, so a test
 * can also call the hook without it.
 */
#include "plugins/db/embedding_hook/embedding_hook.hpp"
#include "platform/shell/app.hpp"

#include <future>
#include <optional>
#include <string>
#include <utility>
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

    // Empty until SetUp has built the application, so app() must not be called earlier.
    std::optional<platform::shell::App> m_app;
};

TEST_F(EmbeddingHookTest, CancellingAbortsAndForgetsOnlyThePendingIdentities) {
    namespace id = mutations::agent_resource_embedding::identity;
    ASSERT_TRUE(app().manage(EmbeddingDebounceState{}));
    auto& state = app().state<EmbeddingDebounceState>();
    const EmbeddingJobIdentity note = id::Resource{AgentResourceType::CanvasNote, "c1", "n1"};
    const EmbeddingJobIdentity chat = id::MessengerChat{"chat-1"};
    const EmbeddingJobIdentity kept = id::Resource{AgentResourceType::CanvasNote, "c2", "n1"};
    // Neither registered: same fields as the note under another variant, and another type.
    const EmbeddingJobIdentity chat_named_like_note = id::MessengerChat{"n1"};
    const EmbeddingJobIdentity app_named_like_note = id::Resource{AgentResourceType::CanvasApp, "c1", "n1"};
    std::vector<std::string> aborted;
    // Kept alive in the order of `registered`, so index 0 is note, 1 is kept and 2 is chat in the
    // checks below.
    std::vector<runtime::Receiver<PendingEmbeddingJob>> receivers;
    const std::pair<EmbeddingJobIdentity, std::string> registered[] = {{note, "note"}, {kept, "kept"}, {chat, "chat"}};
    for (const auto& [identity, label] : registered) {
        auto [tx, rx] = runtime::unbounded_channel<PendingEmbeddingJob>();
        receivers.push_back(std::move(rx));
        state.pending->tasks.emplace(identity,
                                     PendingTask{std::move(tx), [&aborted, label] { aborted.push_back(label); }});
    }

    // The two misses come first: a loop that ended at an unknown identity would leave chat and
    // note in place.
    cancel_embedding_jobs(app(), {chat_named_like_note, app_named_like_note, chat, note});

    // The order is that of the cancel list, not that of registration.
    EXPECT_EQ(aborted, (std::vector<std::string>{"chat", "note"}));
    EXPECT_EQ(state.pending->tasks.size(), 1u);
    EXPECT_TRUE(state.pending->tasks.contains(kept));
    EXPECT_EQ(receivers[0].try_recv().error(), runtime::RecvError::Disconnected) << "the job channel is closed";
    // Empty, not Disconnected, shows that the sender of `kept` still lives in the map.
    EXPECT_EQ(receivers[1].try_recv().error(), runtime::RecvError::Empty);
    EXPECT_EQ(receivers[2].try_recv().error(), runtime::RecvError::Disconnected);
}

TEST_F(EmbeddingHookTest, AnEmptyListTakesNoLockAndAMissingStateIsNoError) {
    cancel_embedding_jobs(app(), {mutations::agent_resource_embedding::identity::Resource{
                                     AgentResourceType::File, "c1", "f"}});  // no state registered

    ASSERT_TRUE(app().manage(EmbeddingDebounceState{}));
    auto& state = app().state<EmbeddingDebounceState>();
    std::lock_guard held(state.pending->mutex);
    // Runs on another thread because this one already holds the mutex, and a std::mutex must not
    // be locked twice by its owner.
    auto done = std::async(std::launch::async, [this] { cancel_embedding_jobs(app(), {}); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace bc::plugins::db::embedding_hook
