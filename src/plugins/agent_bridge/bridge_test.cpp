/*
 * Tests the JSON forms of the bridge's records and the path of a question from its event to its
 * answer. The BridgeRoad fixture records events and notification calls under one mutex and wakes
 * waiting tests through one condition variable. Blocking requests mostly run on threads of their
 * own, while the test picks up the id from the recorded event and answers it. Publishing can be
 * held back, which fixes the order of calls that would otherwise race. Tests join their waiters
 * before they read the results.
 */
#include "plugins/agent_bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent::bridge {
namespace {

using namespace std::chrono_literals;
namespace shell = platform::shell;

std::shared_ptr<log::testing::CaptureLogger> capture() { return log::testing::process_capture(); }

// Compares whole strings, so the order of keys counts, and absent optional values must appear as
// null instead of being left out.
TEST(BridgeRecords, WritersEmitEveryKeyInOrder) {
    EXPECT_EQ(json::dump(write_json(AgentBridgeRequest(
                  FsApprovalRequest{"r1", AgentFsOperation::Copy, "/home/u/a.txt", std::nullopt, "", std::nullopt}))),
              R"({"type":"fsApproval","id":"r1","operation":"copy","path":"/home/u/a.txt",)"
              R"("contextRelativePath":null,"reason":"","sourceChatId":null})");
    EXPECT_EQ(json::dump(write_json(AgentOperationRequestEvent{
                  FsApprovalRequest{"r2", AgentFsOperation::Delete, "/ctx/d/b.md", "d/b.md", "tidy", "chat-1"}})),
              R"({"type":"fsApproval","id":"r2","operation":"delete","path":"/ctx/d/b.md",)"
              R"("contextRelativePath":"d/b.md","reason":"tidy","sourceChatId":"chat-1"})");
    EXPECT_EQ(json::dump(write_json(
                  AgentBridgeRequest(TelegramChatChoiceRequest{"r3", "mum", {{"1", "Mum"}, {"2", "Mum"}}, "chat-2"}))),
              R"({"type":"telegramChatChoice","id":"r3","query":"mum","chats":[{"chatId":"1","title":"Mum"},)"
              R"({"chatId":"2","title":"Mum"}],"sourceChatId":"chat-2"})");
    EXPECT_EQ(json::dump(json::write(AgentOperationTimeoutEvent{"r4"})), R"({"requestId":"r4"})");
    const std::vector<std::pair<AgentFsOperation, std::string>> operations{
        {AgentFsOperation::Search, "\"search\""}, {AgentFsOperation::Read, "\"read\""},
        {AgentFsOperation::Write, "\"write\""},   {AgentFsOperation::Copy, "\"copy\""},
        {AgentFsOperation::Move, "\"move\""},     {AgentFsOperation::Delete, "\"delete\""}};
    // The numbers matter beyond the JSON: a notification carries the operation as its kind. The
    // operations take 0 to 5, which leaves 6 free for a chat choice.
    for (std::size_t i = 0; i < operations.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(operations[i].first), i);
        EXPECT_EQ(json::dump(json::write(operations[i].first)), operations[i].second);
    }
}

// "approved=true", "chat=<id>" or "chat=null"; a failure's text.
std::string described(const Result<AgentBridgeCommandResult>& read) {
    if (!read) return "error: " + read.error().to_string();
    if (const auto* approval = std::get_if<AgentFsApprovalResult>(&read->value)) {
        return approval->approved ? "approved=true" : "approved=false";
    }
    const auto& chat = std::get<AgentTelegramChatChoiceResult>(read->value).chat_id;
    return "chat=" + chat.value_or("null");
}

// The accepted forms are an object with type and data in either order, where an unknown key such
// as x is ignored, and an array of exactly two elements. A missing chatId and a null one both mean
// that no chat was chosen. The error texts are compared in full, so a change of wording in the
// reader shows up here.
TEST(BridgeRecords, TheCommandResultIsAdjacentlyTaggedOrAPair) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"type":"fsApproval","data":{"approved":true}})", "approved=true"},
        {R"({"data":{"approved":false},"type":"fsApproval","x":1})", "approved=false"},
        {R"(["fsApproval",{"approved":true}])", "approved=true"},
        {R"({"type":"telegramChatChoice","data":{}})", "chat=null"},
        {R"({"type":"telegramChatChoice","data":{"chatId":"42"}})", "chat=42"},
        {R"({"type":"telegramChatChoice","data":{"chatId":null}})", "chat=null"},
        {R"({"type":"fsApproval"})", "error: missing field `data`"},
        {R"({"data":{"approved":true}})", "error: missing field `type`"},
        {R"({"type":"fsApproval","data":{"approved":"yes"}})",
         "error: invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"other","data":{}})",
         "error: unknown variant `other`, expected `fsApproval` or `telegramChatChoice`"},
        {R"(["fsApproval",{"approved":true},1])", "error: invalid length 3, expected tuple of 2 elements"},
        {R"({"type":"fsApproval","type":"fsApproval","data":{"approved":true}})", "error: duplicate field `type`"},
        {R"({"type":"fsApproval","data":{"approved":true,"approved":false}})", "error: duplicate field `approved`"},
        {R"("fsApproval")", "error: invalid type: string \"fsApproval\", expected adjacently tagged enum"},
    };
    // The trace adds the input text to a failure message, since all cases share one assertion.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(described(json::read_text<AgentBridgeCommandResult>(text)), expected);
    }
}

// A missing data field reads as JSON null and a missing error as nullopt, so a page may leave out
// both. A repeated key or an id that is not a string is still refused.
TEST(BridgeRecords, ThePagesReplyReadsMissingValuesAsNull) {
    auto full = json::read_text<TelegramAgentResponse>(R"({"requestId":"r","status":"ok","data":[1],"error":"e"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->data, Json::parse("[1]"));
    EXPECT_EQ(full->error, "e");
    auto bare = json::read_text<TelegramAgentResponse>(R"({"status":"failed","requestId":"r"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->data.is_null());
    EXPECT_EQ(bare->error, std::nullopt);
    EXPECT_EQ(
        json::read_text<TelegramAgentResponse>(R"({"requestId":"r","status":"ok","status":"ok"})").error().to_string(),
        "duplicate field `status`");
    EXPECT_EQ(json::read_text<TelegramAgentResponse>(R"({"requestId":1,"status":"ok"})").error().to_string(),
              "invalid type: integer `1`, expected a string");
}

// An application whose listeners record the two events, and a bridge with
// short limits whose notification calls are recorded.
class BridgeRoad : public ::testing::Test {
protected:
    // The event types are registered first because emitting an unregistered type fails, which ends
    // a request before it waits. The bridge is made last; its callbacks reach it through the
    // fixture when they run.
    void SetUp() override {
        auto built = shell::Builder().build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        ASSERT_TRUE(app().event_registry().insert("AgentOperationRequestEvent", "agent-operation-request-event"));
        ASSERT_TRUE(app().event_registry().insert("AgentOperationTimeoutEvent", "agent-operation-timeout-event"));
        for (const char* name : {"agent-operation-request-event", "agent-operation-timeout-event"}) {
            // Runs on whichever thread delivers the event, hence the lock.
            app().listen(name, [this](const shell::EventDelivery& delivery) {
                std::lock_guard lock(m_mutex);
                m_events.push_back(std::string(delivery.name) + " " + json::dump(delivery.payload));
                // Only request events add an id, so m_ids[n] belongs to the n-th question even
                // when time-outs lie between.
                if (delivery.name == "agent-operation-request-event") {
                    m_ids.push_back(delivery.payload["id"].get<std::string>());
                }
                m_changed.notify_all();
            });
        }
        AgentBridgeOptions options;
        // Short enough that tests can let a wait run out, long enough for an answer given as soon
        // as the event is seen.
        options.human_limit = 300ms;
        options.telegram_limit = 100ms;
        options.publish = [this](const shell::AppHandle&, const PendingNotification& pending) {
            {
                // The inner block releases the lock before record() is called; record locks the
                // same mutex, which is not recursive.
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return !m_hold_publish; });
            }
            record(
                fmt::format("publish {} {} {} {}", pending.request_id, pending.chat_id, pending.subject, pending.kind));
        };
        // substr(14) strips the prefix "agent:request:", 14 characters long, and leaves the
        // request id.
        options.dismiss = [this](const shell::AppHandle&, const std::vector<std::string>& ids) {
            // Calls back into the bridge: the table's lock is not held here.
            record(fmt::format("dismiss {} pending={}", ids.at(0), m_bridge.is_pending(ids.at(0).substr(14))));
        };
        m_bridge = AgentBridge::create(std::move(options));
    }

    const shell::AppHandle& app() const { return m_app->handle(); }
    // Wakes calls(), which waits for a certain number of entries.
    void record(std::string line) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(line));
        m_changed.notify_all();
    }
    // While held, the notification tasks wait before they publish, so a
    // test sees their every call before it ends.
    void hold_publish(bool held) {
        {
            std::lock_guard lock(m_mutex);
            m_hold_publish = held;
        }
        m_changed.notify_all();
    }
    // The id of the n-th request event (0-based), once it came.
    std::string request_id(std::size_t n) {
        // The 30 seconds bound a failing test and are not a delay. After a time-out the result is
        // an empty string, so the index below never runs past the end.
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_changed.wait_for(lock, 30s, [&] { return m_ids.size() > n; }));
        return m_ids.size() > n ? m_ids[n] : std::string();
    }
    // Waits until the recorded calls hold `count` entries.
    std::vector<std::string> calls(std::size_t count) {
        // Returns a copy of everything recorded, which may be more than `count`; tests compare the
        // size or the whole list to notice extra calls.
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_changed.wait_for(lock, 30s, [&] { return m_calls.size() >= count; }));
        return m_calls;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Runs an approval on its own thread.
    std::thread approve(std::expected<AgentFsApprovalResult, Error>& out, std::optional<std::string> chat = "chat-1") {
        // `out` is captured by reference: it must outlive the thread and may be read only after
        // the join. The chat id is copied, because the parameter is gone once this function
        // returns.
        return std::thread([this, &out, chat] {
            out =
                m_bridge.request_fs_approval(app(), chat, AgentFsOperation::Read, "/home/u/x.txt", std::nullopt, "why");
        });
    }

    // Optional because the application is built in SetUp, where a failure can be asserted.
    std::optional<shell::App> m_app;
    AgentBridge m_bridge;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events, m_ids, m_calls;
    bool m_hold_publish = false;  // publish waits while set
};

// Follows one approval from event to answer, then tries to answer it again.
TEST_F(BridgeRoad, AnApprovalAnsweredOnceReachesItsWaiter) {
    hold_publish(true);  // the notification comes only after the answer
    std::expected<AgentFsApprovalResult, Error> out;
    auto waiter = approve(out);
    const std::string id = request_id(0);
    // The event has been seen, so the entry must exist: it is made before the emit.
    EXPECT_TRUE(m_bridge.is_pending(id));
    EXPECT_EQ(m_bridge.resolve(id, AgentFsApprovalResult{true}), (std::expected<void, Error>{}));
    // The slot dismisses before the request returns. Joining first and releasing the publisher
    // afterwards therefore fixes the order dismiss, publish, dismiss checked below.
    waiter.join();
    hold_publish(false);
    EXPECT_EQ(out, (AgentFsApprovalResult{true}));
    // The first answer took the entry, so resolving and rejecting now both fail with 4613, and the
    // result already delivered stays true.
    EXPECT_EQ(m_bridge.resolve(id, AgentFsApprovalResult{false}).error(),
              (Error{4613, "Agent bridge request was not found: " + id}));
    EXPECT_EQ(m_bridge.reject(id, "late").error(), (Error{4613, "Agent bridge request was not found: " + id}));
    EXPECT_EQ(events(), std::vector<std::string>{
                            "agent-operation-request-event {\"type\":\"fsApproval\",\"id\":\"" + id +
                            "\",\"operation\":\"read\",\"path\":\"/home/u/x.txt\",\"contextRelativePath\":null,"
                            "\"reason\":\"why\",\"sourceChatId\":\"chat-1\"}"});
    // Published after the slot's dismiss: the task dismisses it again.
    EXPECT_EQ(calls(3), (std::vector<std::string>{"dismiss agent:request:" + id + " pending=false",
                                                  "publish " + id + " chat-1 /home/u/x.txt 1",
                                                  "dismiss agent:request:" + id + " pending=false"}));
    // calls(3) has waited for the task's second dismissal, so the recorded list above is complete
    // for this request.
    EXPECT_EQ(m_bridge.pending_count(), 0u);
}

// Walks through the ways an approval can end without a decision. Answers of the wrong type are
// accepted by resolve and become 4622 only on the asking side.
TEST_F(BridgeRoad, EveryOutcomeOfTheUsersQuestions) {
    struct Case {
        std::string name;
        std::function<void(const std::string& id)> answer;  // empty: none
        std::expected<AgentFsApprovalResult, Error> want;
    };
    // 4623 is the base code 4621 plus 2, the number for a wait that ran out.
    const std::vector<Case> cases{
        {"rejected", [&](const std::string& id) { ASSERT_TRUE(m_bridge.reject(id, "No thanks")); },
         std::unexpected(Error{4615, "No thanks"})},
        {"a chat choice",
         [&](const std::string& id) { ASSERT_TRUE(m_bridge.resolve(id, AgentTelegramChatChoiceResult{"7"})); },
         std::unexpected(Error{4622, "Unexpected Telegram chat choice for filesystem approval"})},
        {"page data", [&](const std::string& id) { ASSERT_TRUE(m_bridge.resolve(id, TelegramResponse{Json(1)})); },
         std::unexpected(Error{4622, "Unexpected Telegram response for filesystem approval"})},
        {"expired", {}, std::unexpected(Error{4623, "agent filesystem approval was not answered in time"})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::expected<AgentFsApprovalResult, Error> out;
        // Without a source chat there is no notification task, so nothing is published and each
        // request leaves a single dismissal.
        auto waiter = approve(out, std::nullopt);
        // Requests run one after another, so the case index is also the index of the request
        // event.
        const std::string id = request_id(i);
        // An empty function converts to false: nobody answers and the request runs into the 300 ms
        // limit.
        if (cases[i].answer) cases[i].answer(id);
        waiter.join();
        EXPECT_EQ(out, cases[i].want);
        EXPECT_EQ(m_bridge.pending_count(), 0u);
        if (!cases[i].answer) {
            EXPECT_EQ(events().back(), "agent-operation-timeout-event {\"requestId\":\"" + id + "\"}");
            // The expired request has left the table, so an answer that comes too late finds no
            // entry.
            EXPECT_EQ(m_bridge.resolve(id, AgentFsApprovalResult{true}).error().code, 4613);
        }
    }
    // No source chat: nothing published, only the slots' dismissals.
    const auto recorded = calls(4);
    EXPECT_EQ(recorded.size(), 4u);
    for (const auto& line : recorded) EXPECT_TRUE(line.starts_with("dismiss agent:request:")) << line;
    EXPECT_EQ(events().size(), 5u) << "four requests and one time-out";
}

// Both questions run on one thread, so the second is asked only after the first has returned. The
// second gets an approval instead of a chat, which gives 4636.
TEST_F(BridgeRoad, AChatChoiceGivesTheChosenChatOrNone) {
    hold_publish(true);
    std::expected<AgentTelegramChatChoiceResult, Error> first, second;
    std::thread waiter([&] {
        first = m_bridge.request_telegram_chat_choice(app(), "chat-9", "Mum", {{"1", "Mum"}, {"2", "Mum"}});
        second = m_bridge.request_telegram_chat_choice(app(), "chat-9", "Dad", {{"3", "Dad"}});
    });
    // request_id blocks until the event has come, so no sleep is needed between asking and
    // answering.
    ASSERT_TRUE(m_bridge.resolve(request_id(0), AgentTelegramChatChoiceResult{"2"}));
    ASSERT_TRUE(m_bridge.resolve(request_id(1), AgentFsApprovalResult{true}));
    waiter.join();
    EXPECT_EQ(first, (AgentTelegramChatChoiceResult{"2"}));
    EXPECT_EQ(second.error(), (Error{4636, "Unexpected response for Telegram chat choice"}));
    hold_publish(false);
    // Each slot's dismissal, then each task's publication and its second
    // dismissal (both requests were answered by then).
    auto recorded = calls(6);
    std::sort(recorded.begin(), recorded.end());
    std::vector<std::string> expected;
    for (const auto& [n, query] : {std::pair<std::size_t, std::string>{0, "Mum"}, {1, "Dad"}}) {
        // Both events arrived long ago, so request_id returns at once here.
        const std::string id = request_id(n);
        expected.push_back("dismiss agent:request:" + id + " pending=false");
        expected.push_back("dismiss agent:request:" + id + " pending=false");
        expected.push_back("publish " + id + " chat-9 " + query + " 6");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);
    EXPECT_EQ(m_bridge.pending_count(), 0u);
}

// The second application registers no event types, so emitting fails and the request returns on
// the calling thread without waiting.
TEST_F(BridgeRoad, AFailedEmitEndsTheRequestAtOnce) {
    auto bare = shell::Builder().build({});
    ASSERT_TRUE(bare);
    auto out = m_bridge.request_fs_approval(bare->handle(), "chat-1", AgentFsOperation::Delete, "/p", "p", "");
    EXPECT_EQ(out.error(), (Error{4621,
                                  "Failed to emit agent filesystem approval request: event type "
                                  "AgentOperationRequestEvent is not registered"}));
    auto choice = m_bridge.request_telegram_chat_choice(bare->handle(), std::nullopt, "q", {});
    // Chat choices count from 4635, file approvals from 4621; a failed emit gives the base code
    // itself.
    EXPECT_EQ(choice.error().code, 4635);
    EXPECT_EQ(m_bridge.pending_count(), 0u);
    // The notification task is started only after a successful emit, so the first request
    // publishes nothing although it names a source chat.
    const auto recorded = calls(2);
    EXPECT_EQ(recorded.size(), 2u) << "the slots' dismissals only, nothing published";
}

// Covers the replies a page can give and shows that none of them touches a question put to the
// user.
TEST_F(BridgeRoad, MessengerRequestsAnswerOnlyTheirOwnIds) {
    auto log = capture();
    // Empties the log, so that messages from earlier tests are not counted below.
    log->take();
    // Replies from inside the start callback, before the wait begins; the answer is kept in the
    // channel until the request looks for it. Without a status there is no reply, and the 100 ms
    // limit runs out.
    const auto ask = [&](std::optional<std::string> reply_status, std::optional<std::string> error, Json data) {
        return m_bridge.request_telegram([&](const std::string& id) -> std::expected<void, std::string> {
            if (!reply_status) return {};
            EXPECT_TRUE(m_bridge.is_pending(id));
            m_bridge.resolve_telegram(TelegramAgentResponse{id, *reply_status, data, error});
            return {};
        });
    };
    EXPECT_EQ(ask("ok", std::nullopt, Json::parse(R"({"total":0})")).value(), Json::parse(R"({"total":0})"));
    // Null is valid data, so an "ok" reply carrying it is a success.
    EXPECT_EQ(ask("ok", std::nullopt, Json()).value(), Json());
    EXPECT_EQ(ask("error", "Telegram is not authorized", Json()).error(), (Error{4615, "Telegram is not authorized"}));
    // The status is compared exactly: "OK" counts as a failure, its data is dropped and the
    // standard text stands in for the missing error.
    EXPECT_EQ(ask("OK", std::nullopt, Json(1)).error(), (Error{4615, "Telegram request failed"}));
    EXPECT_EQ(ask(std::nullopt, std::nullopt, Json()).error(),
              (Error{4632, "Telegram did not respond within 30 seconds"}));
    // When start fails the entry is removed at once and there is no wait.
    auto unavailable = m_bridge.request_telegram(
        [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no tab"); });
    EXPECT_EQ(unavailable.error(), (Error{4630, "Telegram is unavailable: no tab"}));
    // Success, refusal, time-out and failed start must each have removed their entry.
    EXPECT_EQ(m_bridge.pending_count(), 0u);

    // A reply for a user's question, an unknown id or a huge one: a warning each, nothing else.
    auto user = m_bridge.begin_request();
    // 1 << 20 is 1,048,576 characters, far more than the 256 the log excerpt is given.
    const std::string huge(1 << 20, 'x');
    for (const std::string& id : {user.id, std::string("dead"), huge}) {
        m_bridge.resolve_telegram(TelegramAgentResponse{id, "ok", Json(), std::nullopt});
    }
    const std::string head =
        "WARN brindlecourt_lib::plugins::agent::bridge [agent::telegram] Failed to resolve "
        "response: Agent bridge request was not found: ";
    const auto lines = log->take();
    ASSERT_EQ(lines.size(), 3u);
    // The user's id gives the same text as an unknown one, although its entry exists.
    EXPECT_EQ(lines[0], head + user.id);
    EXPECT_EQ(lines[1], head + "dead");
    EXPECT_LT(lines[2].size(), 1024u) << "the id is cut for the log";
    EXPECT_TRUE(m_bridge.is_pending(user.id));
    // Repeated bad replies are logged one by one, none merged or dropped, and leave the table as
    // it was.
    for (int i = 0; i < 10000; ++i)
        m_bridge.resolve_telegram(TelegramAgentResponse{"dead", "ok", Json(), std::nullopt});
    EXPECT_EQ(log->take().size(), 10000u);
    EXPECT_EQ(m_bridge.pending_count(), 1u);
    // The user's question is still answerable after all the refused replies, and its receiver gets
    // the real answer.
    ASSERT_TRUE(m_bridge.resolve(user.id, AgentFsApprovalResult{true}));
    EXPECT_EQ(*user.receiver.wait_for(1s), AgentBridgeOutcome(AgentFsApprovalResult{true}));
}

// Assigning an empty receiver destroys the original one, as if the waiter had left while its entry
// stayed in the table.
TEST_F(BridgeRoad, AnswersWhoseWaiterIsGoneFailWithTheirCodes) {
    auto gone = m_bridge.begin_request();
    gone.receiver = {};
    EXPECT_EQ(m_bridge.resolve(gone.id, AgentFsApprovalResult{true}).error(),
              (Error{4614, "Failed to resolve agent bridge request"}));
    // A fresh request is needed, because the failed resolve has already removed the first entry
    // and a reject for it would give 4613.
    auto also_gone = m_bridge.begin_request();
    also_gone.receiver = {};
    EXPECT_EQ(m_bridge.reject(also_gone.id, "x").error(), (Error{4616, "Failed to reject agent bridge request"}));
    EXPECT_EQ(m_bridge.pending_count(), 0u);
}

// Lets four threads compete for the same ids, to show that each question is answered exactly once.
TEST_F(BridgeRoad, AHundredApprovalsAnsweredInRandomOrderFromFourThreads) {
    constexpr std::size_t count = 100;
    // Copies the fixture's options with their recording callbacks; only the limit changes.
    AgentBridgeOptions options = m_bridge.options();
    // The fixture's 300 ms could run out while a hundred threads are still starting.
    options.human_limit = 60s;
    m_bridge = AgentBridge::create(std::move(options));
    // Sized beforehand, so each thread writes its own element and the vector never moves.
    std::vector<std::expected<AgentFsApprovalResult, Error>> outs(count);
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < count; ++i) {
        waiters.emplace_back([&, i] {
            outs[i] = m_bridge.request_fs_approval(app(), std::nullopt, AgentFsOperation::Read, std::to_string(i),
                                                   std::nullopt, "");
        });
    }
    (void)request_id(count - 1);
    std::vector<std::string> ids;
    {
        // Taken after the hundredth event, so the copy holds every id. They stand in the order of
        // arrival, which need not be the order of the threads.
        std::lock_guard lock(m_mutex);
        ids = m_ids;
    }
    // Each id twice: once approved (paths of even numbers) or rejected, once more by the loser.
    std::vector<std::string> work = ids;
    // Adds the first 50 ids a second time: 150 attempts for 100 questions.
    work.insert(work.end(), ids.begin(), ids.begin() + 50);
    // A fixed seed keeps the shuffle the same from run to run with the same standard library.
    std::shuffle(work.begin(), work.end(), std::mt19937(55));
    std::atomic<int> wins = 0, losses = 0;
    std::vector<std::thread> answerers;
    for (std::size_t t = 0; t < 4; ++t) {
        answerers.emplace_back([&, t] {
            // Thread t takes elements t, t + 4, t + 8 and so on, so the list is split without
            // overlap: 38, 38, 37 and 37 attempts.
            for (std::size_t i = t; i < work.size(); i += 4) {
                // The two attempts for a repeated id may run at the same time. The one that takes
                // the entry first succeeds and the other must get 4613.
                auto done = m_bridge.resolve(work[i], AgentFsApprovalResult{true});
                if (done) {
                    ++wins;
                } else {
                    EXPECT_EQ(done.error(), (Error{4613, "Agent bridge request was not found: " + work[i]}));
                    ++losses;
                }
            }
        });
    }
    // Once the answerers are done each id has been tried, so the waiters' joins end without using
    // up the limit.
    for (auto& thread : answerers) thread.join();
    for (auto& thread : waiters) thread.join();
    // Which attempt wins is left to chance, but the totals are not: one win for each of the 100
    // ids, and one loss for each of the 50 repeats.
    EXPECT_EQ(wins.load(), 100);
    EXPECT_EQ(losses.load(), 50);
    for (const auto& out : outs) EXPECT_EQ(out, (AgentFsApprovalResult{true}));
    EXPECT_EQ(m_bridge.pending_count(), 0u);
}

}  // namespace
}  // namespace bc::plugins::agent::bridge
