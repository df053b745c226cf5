/*
 * Prepares the database and the notification centre so that a test can drive the messenger worker
 * from outside. A test builds records with the static helpers, queues them with send() and waits
 * in settle() before it reads events or logs, because the worker handles the queue on its own.
 * Both kinds of output are cleared by reading them, so each read shows only what came since the
 * last.
 */
#pragma once

// For the messenger worker's tests: one chat added to one context of nobody
// (nobody is signed in), the centre's active context set to it, page events
// as the page script sends them, and the centre's events in short form.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/testing_messenger.hpp"

namespace bc::plugins::notifications::kinds::messenger::testing {

inline constexpr const char* worker_ctx = "10000000-0000-4000-8000-000000000001";
inline constexpr const char* worker_chat = "c0000000-0000-4000-8000-00000000000a";
inline constexpr const char* worker_auth = "auth-1";
inline constexpr const char* worker_peer = "peer-1";

class MessengerWorkerTest : public MessengerKindTest {
protected:
    void SetUp() override {
        MessengerKindTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function; without this check
        // the rows below would be written to a database that may not have started.
        if (HasFatalFailure()) return;
        add_context(worker_ctx, nullptr);
        add_chat(worker_chat, worker_auth, worker_peer, R"({"title":"Team","chatType":"private"})");
        add_to_context(worker_ctx, worker_chat);
        // This sets the centre's active context, not active_context_id in app_state, which
        // set_db_active would change. The chat still resolves, as it is in one context only.
        set_context(db::active_context::Context{worker_ctx});
        templates::NotificationTemplates set;
        // A fixed text, so that a test can expect it word for word.
        set.messenger.reaction_generic = "reacted";
        texts().set(std::move(set));
    }
    void TearDown() override {
        // The worker ends before the database it reads goes.
        lifecycle::testing::reset(app());
        MessengerKindTest::TearDown();
    }

public:
    static types::MessengerNotificationInput message(std::string key, std::optional<std::int64_t> id,
                                                     const std::string& text, std::string peer = worker_peer) {
        // Filled by position in the order of the struct's members; a member added in between there
        // shifts the values here.
        return {std::move(key),
                std::move(peer),
                worker_auth,
                types::MessengerNotificationKind::Message,
                id,
                Json{{"displayBody", Json{{"text", text}}}}};
    }
    static types::MessengerNotificationInput reaction(std::string key, std::int64_t id, const std::string& emoji) {
        return {std::move(key),        worker_peer, worker_auth, types::MessengerNotificationKind::Reaction, id,
                Json{{"emoji", emoji}}};
    }
    // One record type serves deleted and cancelled messages; the event it is wrapped in for send()
    // tells them apart.
    static types::MessengerNotificationsDeleted messages(std::vector<std::int64_t> ids) {
        return {worker_peer, worker_auth, std::move(ids)};
    }

    void send(lifecycle::NotificationEvent event) { lifecycle::enqueue(app(), std::move(event)); }
    // Every event sent so far handled.
    void settle(std::chrono::seconds limit = std::chrono::seconds(10)) {
        // ASSERT leaves only this function: after a timeout the test is marked failed but its body
        // goes on.
        ASSERT_TRUE(lifecycle::testing::flush(app(), limit)) << "the worker did not finish in time";
    }

    // The kind's log lines that start so; clears all logs.
    std::vector<std::string> lines_of(std::string_view level_and_prefix) {
        std::vector<std::string> out;
        for (const auto& line : kind_logs()) {
            if (line.starts_with(level_and_prefix)) out.push_back(line);
        }
        return out;
    }

    // "published <id> <body>", "updated <id> <body>", "removed <ids>".
    std::vector<std::string> short_events() {
        std::vector<std::string> out;
        for (const auto& line : take_events()) {
            // A line is the event name, a space and the JSON payload. Only the first space splits,
            // as the payload may contain more.
            const auto space = line.find(' ');
            const std::string name = line.substr(0, space);
            const Json payload = Json::parse(line.substr(space + 1));
            const auto body = [](const Json& e) {
                return e["content"]["body"].is_string() ? e["content"]["body"].get<std::string>() : "null";
            };
            // A published event nests the notification under "envelope", while an updated event is
            // the notification itself.
            if (name == "notification-published-event") {
                out.push_back("published " + payload["envelope"]["id"].get<std::string>() + " " +
                              body(payload["envelope"]));
            } else if (name == "notification-updated-event") {
                out.push_back("updated " + payload["id"].get<std::string>() + " " + body(payload));
            } else if (name == "notification-removed-event") {
                out.push_back("removed " + json::dump(payload));
            } else {
                // Other events are kept whole, so an unexpected one shows up in a comparison
                // instead of vanishing.
                out.push_back(line);
            }
        }
        return out;
    }
};

}  // namespace bc::plugins::notifications::kinds::messenger::testing
