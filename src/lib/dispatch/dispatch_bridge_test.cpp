// The application's commands over the real loopback bridge, sent requests
// nested far past the JSON bound: each is answered with the bound's text and
// the application keeps serving.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/testing_registry.hpp"
#include "lib/app_exit/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/bridge_host.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "platform/shell/typed_event.hpp"
#include "plugins/agent/tools/progress.hpp"
#include "plugins/auth/events.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/sync_status.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/keychain/keychain.hpp"
#include "plugins/keychain/state.hpp"
#include "plugins/notifications/events.hpp"
#include "util/log.hpp"

namespace bc::dispatch {
namespace {

using platform::shell::Invoke;
using platform::shell::bridge::testing::BridgeSocket;

// Runs each test against a whole application with a window, a few managed states and a started
// bridge. Requests go in over HTTP through post() or over a BridgeSocket, both with the port and
// token that SetUp collects.
class DispatchBridgeTest : public ::testing::Test {
protected:
    // The order counts: window, states and host need the built application, and the bridge needs
    // the host. A failed ASSERT leaves SetUp early; the test framework then skips the test's body
    // but still calls TearDown.
    void SetUp() override {
        platform::shell::Builder builder;
        // A virtual call that reaches a derived fixture's override, because the object is complete
        // by now; from the base constructor it would not.
        install_handler(builder);
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        platform::shell::WindowConfig config;
        config.label = "main";
        config.focus = false;
        ASSERT_TRUE(app().create_window(config));
        app().manage(plugins::auth::AuthState::create(app()));
        // No database is opened. The mutation calls in these tests get by with a failed state,
        // since each of them is refused at its JSON or its arguments.
        app().manage(plugins::db::state::DbState::failed(app(), "no database in the dispatcher's tests"));
        plugins::db::sync::state::init_sync_state(app());
        m_host = platform::shell::make_bridge_host(app());
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
        // The token is that of the window created above, so the label must be the same in both
        // places.
        m_token = app().webview("main")->token();
    }
    void TearDown() override {
        // The bridge stops first, so that it no longer serves requests while the application is
        // destroyed. This also runs after an early failure in SetUp, when m_app may be empty;
        // reset() then does nothing.
        m_bridge.stop();
        m_app.reset();
    }

    // The installed dispatcher, unless a test's fixture puts another handler in.
    virtual void install_handler(platform::shell::Builder& builder) { install(builder); }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }

    platform::shell::bridge::testing::Reply post(std::string_view command, std::string body) {
        return platform::shell::bridge::testing::post_invoke(m_port, m_token, command, std::move(body));
    }

    std::optional<platform::shell::App> m_app;
    std::shared_ptr<platform::shell::bridge::BridgeHost> m_host;
    platform::shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
    std::string m_token;
};

// Sends each over-deep request by both roads and follows it with ordinary calls on the same
// bridge, so a refusal that damaged the process or the open socket would show at once.
TEST_F(DispatchBridgeTest, DeepRequestsAreRefusedAndTheApplicationKeepsServing) {
    const std::string deep_text = "JSON nested deeper than 512 levels";
    // An ordinary refusal of arguments, which comes as an `err` envelope. The depth refusal looks
    // different: over HTTP it is a plain text body with status 400.
    const std::string envelope_text =
        R"({"err":"invalid args `input` for command `db_execute_mutation`: invalid type: integer `5`, expected )"
        R"(adjacently tagged enum ExecuteMutationInput"})";
    const auto overlay = post("is_performance_overlay_enabled", "");
    ASSERT_EQ(overlay.status, 200);

    // One socket serves all cases, so a refused frame that closed the connection would make the
    // next call fail.
    BridgeSocket ws(m_port, m_token);
    auto ws_call = [&](const std::string& frame) { return ws.call(frame); };

    std::uint64_t id = 0;
    for (const std::size_t depth : {100'000u, 1'000'000u}) {
        // Every bracket is closed, so the text is well-formed JSON and depth is the one ground for
        // refusal. At 1,000,000 levels it is 2,000,000 bytes long.
        const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
        struct Case {
            std::string command;
            std::string args;
        };
        // A command with arguments (the array where a number belongs) and one without.
        const Case cases[] = {
            {"db_execute_mutation",
             R"({"input":{"name":"canvasApp.updateRect","args":{"id":"a","positionX":)" + arrays + "}}}"},
            {"is_performance_overlay_enabled", R"({"unused":)" + arrays + "}"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command + " at " + std::to_string(depth));
            const auto refused = post(c.command, c.args);
            EXPECT_EQ(refused.status, 400);
            EXPECT_EQ(refused.body, "invalid JSON body: " + deep_text);
            const std::string frame =
                R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + c.command + R"(","args":)" + c.args + "}";
            // The reply has `error` and no id, although the frame began with one: the frame failed
            // to parse as a whole, so there is no id to answer to.
            EXPECT_EQ(ws_call(frame), json::dump(Json{{"error", "invalid JSON: " + deep_text}}));

            const auto again = post("is_performance_overlay_enabled", "");
            EXPECT_EQ(again.status, 200);
            EXPECT_EQ(again.body, overlay.body);
            EXPECT_EQ(post("db_execute_mutation", R"({"input":5})").body, envelope_text);
            ++id;
            // The socket's reply is the HTTP body with the id put before its first member.
            // substr(1) cuts the opening brace, so a body {"ok":null} for id 2 would become
            // {"id":2,"ok":null}. This frame also leaves out `args`.
            EXPECT_EQ(ws_call(R"({"id":)" + std::to_string(id) + R"(,"cmd":"is_performance_overlay_enabled"})"),
                      R"({"id":)" + std::to_string(id) + R"(,)" + overlay.body.substr(1));
        }
    }
}

// A payload that is not an object has no keys, whichever road it came by:
// a command with a required key names it, one without arguments answers.
TEST_F(DispatchBridgeTest, ArgumentsThatAreNotAnObjectHaveNoKeysOverPostAndTheSocket) {
    const auto overlay = post("is_performance_overlay_enabled", "");
    ASSERT_EQ(overlay.status, 200);
    const std::string missing =
        R"({"err":"invalid args `input` for command `db_execute_mutation`: command db_execute_mutation missing )"
        R"(required key input"})";
    BridgeSocket ws(m_port, m_token);
    std::uint64_t id = 0;
    // An array, a number and a string: each is valid JSON, so parsing succeeds and the calls get
    // as far as the command's arguments.
    for (const std::string payload : {"[1,2]", "5", R"("x")"}) {
        SCOPED_TRACE(payload);
        const auto refused = post("db_execute_mutation", payload);
        // Status 200, not the 400 of the depth refusal: the command's error is an answer like any
        // other and is carried in the body.
        EXPECT_EQ(refused.status, 200);
        EXPECT_EQ(refused.body, missing);
        const auto answered = post("is_performance_overlay_enabled", payload);
        EXPECT_EQ(answered.status, 200);
        EXPECT_EQ(answered.body, overlay.body);

        for (const std::string command : {"db_execute_mutation", "is_performance_overlay_enabled"}) {
            ++id;
            const std::string reply =
                ws.call(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + payload + "}");
            const std::string& body = command == "db_execute_mutation" ? missing : overlay.body;
            EXPECT_EQ(reply, R"({"id":)" + std::to_string(id) + "," + body.substr(1));
        }
    }
}

// Every record at every level, passed on to the logger it stands in for.
class BridgeCaptureLogger : public log::Logger {
public:
    explicit BridgeCaptureLogger(log::Logger* next) : m_next(next) {}
    // Accepts everything, so records the earlier logger would have skipped are captured too. The
    // earlier logger's own filter is asked again before a record is passed on.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        {
            // The lock covers the list alone and is released before the next logger runs, so a
            // slow one there does not hold up threads that wait for this list.
            std::lock_guard lock(m_mutex);
            // Kept as a string of its own, independent of the record's lifetime. The form is
            // target, space, message, and the test of dropped calls compares whole lines in it.
            m_lines.push_back(std::string(record.target) + " " + std::string(record.message));
        }
        if (m_next != nullptr && m_next->enabled(record.level, record.target)) m_next->log(record);
    }
    void flush() override {}
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    log::Logger* m_next;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Stores a recognisable secret by both roads, provokes refusals at several stages, and at the end
// searches the collected replies and log lines for the secret as text and as a list of byte
// values.
TEST_F(DispatchBridgeTest, AKeychainSecretReachesNoLogLineAndNoErrorReport) {
    namespace os = platform::os::keychain;
    app().manage(plugins::keychain::KeychainState{});
    auto store = std::make_shared<os::FakeSecretStore>();
    plugins::keychain::set_secret_store(store);
    log::Logger* const previous = log::logger();
    const log::Level previous_level = log::max_level();
    auto capture = std::make_shared<BridgeCaptureLogger>(previous);
    // Trace lets the most detailed records through as well; at a higher level a secret written
    // there would go unnoticed.
    log::testing::replace_logger(capture, log::Level::Trace);

    // "Zq-marker-71" as byte values.
    const std::string marker = "Zq-marker-71";
    std::string bytes;
    // Joins the values with commas, as a byte array looks in JSON: "Zq-" alone would give
    // 90,113,45. The cast keeps characters above 127 from turning negative where char is signed.
    for (const char c : marker) bytes += (bytes.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
    const std::string set_args = R"({"key":"openai","secret":[)" + bytes + "]}";
    std::vector<std::string> replies;

    EXPECT_EQ(post("keychain_set_secret", set_args).body, R"({"ok":null})");
    EXPECT_EQ(store->peek({"brindlecourt", "openai"}), marker);
    BridgeSocket ws(m_port, m_token);
    replies.push_back(ws.call(R"({"id":1,"cmd":"keychain_set_secret","args":)" + set_args + "}"));
    EXPECT_EQ(replies.back(), R"({"id":1,"ok":null})");
    // Refusals by the checks, by the argument reader and by the store.
    replies.push_back(post("keychain_set_secret", R"({"key":"","secret":[)" + bytes + "]}").body);
    EXPECT_EQ(replies.back(), R"({"err":"Keychain key must not be empty"})");
    // 256 is the first value too large for u8 and stands after the whole secret. The error quotes
    // that number, and the comparison of the full text shows that it quotes none of the bytes
    // before it.
    replies.push_back(post("keychain_set_secret", R"({"key":"k","secret":[)" + bytes + ",256]}").body);
    EXPECT_EQ(replies.back(), R"({"err":"invalid args `secret` for command `keychain_set_secret`: invalid value: )"
                              R"(integer `256`, expected u8"})");
    // The secret is sent as text in place of a list. The message names the type without the value,
    // whereas for the wrong number above it quotes the number.
    replies.push_back(post("keychain_set_secret", R"({"key":"k","secret":")" + marker + R"("})").body);
    EXPECT_EQ(replies.back(), R"({"err":"invalid args `secret` for command `keychain_set_secret`: invalid type: )"
                              R"(string, expected a sequence"})");
    // From here writing to the store fails, so a valid secret passes the argument checks and is
    // refused only at the last step. The store's own text is passed on in the reply.
    store->fail(os::FakeSecretStore::Op::Set,
                os::SecretError{os::SecretErrorKind::Failed, Failure("Secret Service failed: refused")});
    replies.push_back(ws.call(R"({"id":2,"cmd":"keychain_set_secret","args":)" + set_args + "}"));
    EXPECT_EQ(replies.back(), R"({"id":2,"err":"Failed to store keychain secret: Secret Service failed: refused"})");

    // replace_logger takes a shared pointer, but `previous` is a bare one that this test does not
    // own. Sharing with an empty pointer gives one that points to it and never deletes it. Without
    // a previous logger a plain null is passed.
    log::testing::replace_logger(previous == nullptr
                                     ? nullptr
                                     : std::shared_ptr<log::Logger>(std::shared_ptr<log::Logger>(), previous),
                                 previous_level);
    plugins::keychain::set_secret_store(nullptr);
    const auto lines = capture->lines();
    // Both spellings are searched for, as a dump of the arguments would show numbers and a dump of
    // the stored value would show text.
    for (const auto& text : replies) {
        EXPECT_EQ(text.find(marker), std::string::npos) << text;
        EXPECT_EQ(text.find(bytes), std::string::npos) << text;
    }
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(marker), std::string::npos) << line;
        EXPECT_EQ(line.find(bytes), std::string::npos) << line;
    }
}

// The typed-bindings builder's handler put in as the shell's: it answers the
// typed commands as the dispatcher does and leaves the others to the shell.
// It notes the bridge connection of the last call.
class BindingsBridgeTest : public DispatchBridgeTest {
protected:
    void install_handler(platform::shell::Builder& builder) override {
        builder.invoke_handler([this](Invoke call) {
            // Read before the call is moved into bindings_command, after which its content can no
            // longer be relied on.
            m_connection.store(call.message.connection);
            return bindings_command(std::move(call));
        });
    }

    // Atomic, so the handler may write it on one thread while the test reads it on another.
    std::atomic<std::uint64_t> m_connection{0};
};

// A secret store whose deletions wait until the test opens the gate.
class GatedSecretStore final : public platform::os::keychain::SecretStore {
public:
    using Key = platform::os::keychain::SecretKey;
    template <class T>
    using SecretResult = platform::os::keychain::SecretResult<T>;

    SecretResult<std::optional<platform::os::keychain::SecretBuffer>> find(const Key&) override { return std::nullopt; }
    SecretResult<void> set(const Key&, std::string_view, std::string_view) override { return {}; }
    // Counts itself and wakes wait_entered before it waits for the gate. The wait releases the
    // mutex, so open() and entered() can get in. Once the gate is open, later deletions pass
    // straight through.
    SecretResult<bool> remove(const Key&) override {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        return false;
    }

    // Whether `count` deletions have begun within the guard time.
    bool wait_entered(std::size_t count) {
        // Returns the condition's value at the end of the wait, so a timeout gives false and the
        // test fails instead of hanging.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_entered >= count; });
    }
    std::size_t entered() const {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }
    // The gate stays open for good. All waiters are woken, because deletions and wait_entered
    // share one condition variable.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_entered = 0;
    bool m_open = false;
};

// Polls `done` until it holds; the bound guards against a lost event.
template <class F>
bool eventually(F done) {
    // A steady clock is not moved by changes of the system time. The condition is tested before
    // the deadline, so one that already holds returns at once without a sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds three commands inside the application with the gated store, closes their socket, then lets
// them finish. Each answer now has no receiver: it must be logged as dropped once, the count of
// calls must return to zero, and a new socket must work as before.
TEST_F(BindingsBridgeTest, CallsWhoseSocketClosesMidTaskAreReportedDroppedAndLeaveNothingBehind) {
    app().manage(plugins::keychain::KeychainState{});
    auto store = std::make_shared<GatedSecretStore>();
    plugins::keychain::set_secret_store(store);
    log::Logger* const previous = log::logger();
    const log::Level previous_level = log::max_level();
    auto capture = std::make_shared<BridgeCaptureLogger>(previous);
    log::testing::replace_logger(capture, log::Level::Trace);
    ASSERT_EQ(app().calls_in_flight(), 0u);

    // Three deletions in flight on one socket: the first waits in the store,
    // the others behind the keychain's lock. Then the page goes away.
    std::uint64_t connection = 0;
    {
        BridgeSocket ws(m_port, m_token);
        for (int id = 1; id <= 3; ++id) {
            ws.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"keychain_delete_secret","args":{"key":"openai"}})");
        }
        ASSERT_TRUE(store->wait_entered(1));
        // All three must be in flight before the socket closes, otherwise unread frames would be
        // lost and not running commands.
        ASSERT_TRUE(eventually([&] { return app().calls_in_flight() == 3; })) << app().calls_in_flight();
        connection = m_connection.load();
        // Shows that the number is the right one. With a wrong number the later wait for the
        // connection to vanish would succeed at once and prove nothing.
        ASSERT_TRUE(m_bridge.has_connection("main", connection));
    }
    // The socket's session is gone while the commands still run.
    ASSERT_TRUE(eventually([&] { return !m_bridge.has_connection("main", connection); }));
    // Closing the socket cancels nothing: all three calls still count, and only one has reached
    // the store.
    EXPECT_EQ(app().calls_in_flight(), 3u);
    EXPECT_EQ(store->entered(), 1u);

    store->open();
    auto dropped_lines = [&] {
        std::vector<std::string> found;
        for (const auto& line : capture->lines()) {
            if (line.find("dropped") != std::string::npos) found.push_back(line);
        }
        // The order in which the tasks finish is left open. The lines differ only in the call's
        // number, so sorting brings them into the order 1, 2, 3 of the expected list.
        std::sort(found.begin(), found.end());
        return found;
    };
    // Waits for both, as a report and the end of its call need not coincide. Surplus reports pass
    // here and are caught by the exact comparison below.
    ASSERT_TRUE(eventually([&] { return dropped_lines().size() >= 3 && app().calls_in_flight() == 0; }))
        << dropped_lines().size() << " reports, " << app().calls_in_flight() << " calls";
    EXPECT_EQ(store->entered(), 3u);
    std::vector<std::string> expected;
    for (int id = 1; id <= 3; ++id) {
        expected.push_back("brindlecourt_lib::platform::shell::bridge command keychain_delete_secret (call " +
                           std::to_string(id) +
                           " of web view \"main\") was dropped by its caller: its WebSocket closed before the answer");
    }
    // Answered to nobody, once each; none lost by the shell ("dropped without an answer").
    EXPECT_EQ(dropped_lines(), expected);

    // The next page's call is answered as usual.
    BridgeSocket next(m_port, m_token);
    EXPECT_EQ(next.call(R"({"id":4,"cmd":"keychain_delete_secret","args":{"key":"openai"}})"), R"({"id":4,"ok":null})");
    EXPECT_TRUE(eventually([&] { return app().calls_in_flight() == 0; }));
    EXPECT_EQ(dropped_lines().size(), 3u);

    log::testing::replace_logger(previous == nullptr
                                     ? nullptr
                                     : std::shared_ptr<log::Logger>(std::shared_ptr<log::Logger>(), previous),
                                 previous_level);
    plugins::keychain::set_secret_store(nullptr);
}

TEST_F(BindingsBridgeTest, ATypedCommandIsAnsweredAndANameOnlyOneIsNotFound) {
    BridgeSocket ws(m_port, m_token);
    // Parsed rather than compared as text, as the locale can differ between machines; the test
    // checks the id and that `ok` holds a string.
    const Json locale = Json::parse(ws.call(R"({"id":1,"cmd":"get_app_locale","args":{}})"));
    EXPECT_EQ(locale["id"], 1);
    EXPECT_TRUE(locale.contains("ok") && locale["ok"].is_string()) << locale.dump();
    EXPECT_EQ(ws.call(R"({"id":2,"cmd":"make_screenshot","args":{}})"),
              json::dump(Json{{"id", 2}, {"err", "Command make_screenshot not found"}}));
    EXPECT_EQ(ws.call(R"({"id":3,"cmd":"db_execute_mutation","args":{}})"),
              json::dump(Json{{"id", 3},
                              {"err",
                               "invalid args `input` for command `db_execute_mutation`: command "
                               "db_execute_mutation missing required key input"}}));
}

// The events that were sent under literal names go out by type, under the
// same names and with the same bytes as before.
TEST_F(DispatchBridgeTest, EventsSentByTypeKeepTheirNamesAndBytesOnTheSocket) {
    namespace auth = plugins::auth;
    namespace exit_events = app_exit::events;
    using platform::shell::emit_record;
    // Must come before the first event: a type that is not registered is refused, as the next test
    // shows.
    ASSERT_TRUE(bindings::testing::register_typed_events(app()));
    app().set_frontend_sink(platform::shell::bridge_sink(m_bridge));
    BridgeSocket ws(m_port, m_token);
    // An answered call: the socket is open on the bridge's side.
    ASSERT_NE(ws.call(R"({"id":1,"cmd":"is_performance_overlay_enabled"})").find(R"("id":1)"), std::string::npos);

    // The members are given as id, address and status, while the JSON puts status first. Frames
    // are compared byte for byte, so the order of the keys counts too.
    const auth::AuthSession signed_in{"0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44", "u@example.org",
                                      auth::AuthSessionStatus::Authenticated};
    const std::string signed_in_json =
        R"({"status":"authenticated","userId":"0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44","email":"u@example.org"})";
    struct Case {
        std::string name;
        std::function<Result<void>()> send;
        std::string frame;
    };
    const auto prepare = [&](std::uint64_t id, exit_events::AppExitPrepareStage stage) {
        // `id` and `stage` are copied, since they are parameters of a call that is over by the
        // time the closure runs.
        return [&, id, stage] { return emit_record(app(), exit_events::AppExitPrepareRequested{id, stage}); };
    };
    using enum exit_events::AppExitPrepareStage;
    using platform::shell::emit_record_to;
    namespace progress = plugins::agent::tools;
    namespace sync = plugins::db::sync;
    namespace stream = plugins::browser::stream;
    plugins::notifications::envelope::NotificationEnvelope published;
    published.id = "msg:1";
    published.content.source = {"src", "Source"};
    published.route = plugins::notifications::route::NotificationRoute{
        "ctx", plugins::notifications::route::RouteTarget(plugins::notifications::route::Chat{"chat-key"})};
    const std::string route_json = R"({"contextId":"ctx","target":{"type":"chat","chatKey":"chat-key"}})";
    // Each entry sends one event and holds the exact frame expected for it. The largest id checks
    // that a 64-bit number is written in full, as 18446744073709551615, without rounding or a
    // sign.
    const Case cases[] = {
        {"prepare save", prepare(1, Save),
         R"({"event":"app-exit-prepare-requested","payload":{"requestId":1,"stage":"save"}})"},
        {"prepare close", prepare(2, Close),
         R"({"event":"app-exit-prepare-requested","payload":{"requestId":2,"stage":"close"}})"},
        {"prepare cancel, largest id", prepare(UINT64_MAX, Cancel),
         R"({"event":"app-exit-prepare-requested","payload":{"requestId":18446744073709551615,"stage":"cancel"}})"},
        {"confirm", [&] { return emit_record(app(), exit_events::AppExitConfirmRequested{}); },
         R"({"event":"app-exit-confirm-requested","payload":null})"},
        {"invalidated, through its sender",
         [&] {
             plugins::notifications::events::invalidate(app());
             return Result<void>{};
         },
         R"({"event":"notifications-invalidated-event","payload":null})"},
        {"session signed out", [&] { return emit_record(app(), auth::AuthSessionChangedEvent{}); },
         R"({"event":"auth-session-changed-event",)"
         R"("payload":{"status":"unauthenticated","userId":null,"email":null}})"},
        {"session signed in", [&] { return emit_record(app(), auth::AuthSessionChangedEvent{signed_in}); },
         R"({"event":"auth-session-changed-event","payload":)" + signed_in_json + "}"},
        {"login cancelled", [&] { return emit_record(app(), auth::AuthLoginFlowEvent::cancelled("l-1")); },
         R"({"event":"auth-login-flow-event",)"
         R"("payload":{"loginId":"l-1","status":"cancelled","session":null,"message":null}})"},
        {"login failed",
         [&] {
             return emit_record(app(), auth::AuthLoginFlowEvent{"l-2", auth::AuthLoginFlowStatus::Failed, std::nullopt,
                                                                "invalid \"state\" \u00e9"});
         },
         R"({"event":"auth-login-flow-event","payload":{"loginId":"l-2","status":"failed","session":null,)"
         R"("message":"invalid \"state\" é"}})"},
        {"login completed",
         [&] {
             return emit_record(app(), auth::AuthLoginFlowEvent{"l-3", auth::AuthLoginFlowStatus::Completed, signed_in,
                                                                std::nullopt});
         },
         R"({"event":"auth-login-flow-event","payload":{"loginId":"l-3","status":"completed","session":)" +
             signed_in_json + R"(,"message":null}})"},
        {"tool progress of a chat",
         [&] {
             return emit_record(app(), progress::AgentToolProgressEvent{"chat-1", "fs_read_file",
                                                                        progress::AgentToolProgressStatus::Started});
         },
         R"({"event":"agent-tool-progress-event","payload":{"chatId":"chat-1","toolName":"fs_read_file","status":"started"}})"},
        {"tool progress of a one-off request",
         [&] {
             return emit_record(app(), progress::AgentToolProgressEvent{std::nullopt, "fs_search_files",
                                                                        progress::AgentToolProgressStatus::Finished});
         },
         R"({"event":"agent-tool-progress-event","payload":{"chatId":null,"toolName":"fs_search_files","status":"finished"}})"},
        {"published, through its sender",
         [&] {
             plugins::notifications::events::emit_published(
                 app(), published, plugins::notifications::envelope::SystemDelivery::NotAddressed);
             return Result<void>{};
         },
         R"({"event":"notification-published-event","payload":{"envelope":{"id":"msg:1","kind":"os",)"
         R"("audience":{"type":"unaddressed"},"receivedAt":null,"content":{"source":{"key":"src","name":"Source"},)"
         R"("title":null,"body":null,"icon":null},"payload":null,"route":)" +
             route_json + R"(,"origin":"app","dedup":"once","deferral":"discard"},"systemDelivery":"notAddressed"}})"},
        {"activated, to main",
         [&] {
             return emit_record_to(app(), "main",
                                   plugins::notifications::events::NotificationActivatedEvent{*published.route});
         },
         R"({"event":"notification-activated-event","payload":)" + route_json + "}"},
        {"sync offline",
         [&] {
             return emit_record(app(), sync::SyncStatusEvent{{sync::SyncState::Offline, "HTTP 503 \u00e9"}});
         },
         R"({"event":"sync-status-event","payload":{"state":"offline","error":"HTTP 503 é"}})"},
        {"sync idle",
         [&] {
             return emit_record(app(), sync::SyncStatusEvent{{sync::SyncState::Idle, std::nullopt}});
         },
         R"({"event":"sync-status-event","payload":{"state":"idle","error":null}})"},
        {"stream stopped",
         [&] {
             return emit_record_to(app(), "main",
                                   stream::TabStreamStateEvent{
                                       {"t0", stream::TabStreamState::Stopped, "connection closed"}});
         },
         R"({"event":"tab-stream-state-event","payload":{"status":"ok","data":{"id":"t0","state":"stopped","reason":"connection closed"}}})"},
        {"stream streaming",
         [&] {
             // An absent reason is left out of the JSON altogether, unlike the absent link in the
             // cursor event below, which is written as null.
             return emit_record_to(
                 app(), "main", stream::TabStreamStateEvent{{"t6", stream::TabStreamState::Streaming, std::nullopt}});
         },
         R"({"event":"tab-stream-state-event","payload":{"status":"ok","data":{"id":"t6","state":"streaming"}}})"},
        {"cursor without a link",
         [&] {
             return emit_record_to(app(), "main", stream::TabCursorEvent{{"a", "text", std::nullopt}});
         },
         R"({"event":"tab-cursor-event","payload":{"status":"ok","data":{"id":"a","cursor":"text","link":null}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = c.send();
        // Fatal, because after a failed send there would be no frame for receive() to return.
        ASSERT_TRUE(sent) << sent.error().to_string();
        // One frame is taken per case, so a case that sent two would show up as a mismatch in the
        // following one.
        EXPECT_EQ(ws.receive(), c.frame);
    }
}

// Tries to send before the types are registered: emit_record must fail and name the type, and
// neither the socket nor a listener inside the application may receive anything. The same event is
// then sent again after registration.
TEST_F(DispatchBridgeTest, ATypeTheRegistryDoesNotKnowIsNotSent) {
    using platform::shell::emit_record;
    app().set_frontend_sink(platform::shell::bridge_sink(m_bridge));
    BridgeSocket ws(m_port, m_token);
    ASSERT_NE(ws.call(R"({"id":1,"cmd":"is_performance_overlay_enabled"})").find(R"("id":1)"), std::string::npos);
    int heard = 0;
    // Listens under the event's wire name inside the application, so delivery is checked there as
    // well as on the socket.
    app().listen("app-exit-confirm-requested", [&heard](const platform::shell::EventDelivery&) { ++heard; });

    const auto refused = emit_record(app(), app_exit::events::AppExitConfirmRequested{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "event type AppExitConfirmRequested is not registered");
    const auto login = emit_record(app(), plugins::auth::AuthLoginFlowEvent::cancelled("l-1"));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().to_string(), "event type AuthLoginFlowEvent is not registered");
    EXPECT_EQ(heard, 0);

    // Nothing went out before: the first frame is the one sent once registered.
    ASSERT_TRUE(bindings::testing::register_typed_events(app()));
    ASSERT_TRUE(emit_record(app(), app_exit::events::AppExitConfirmRequested{}));
    EXPECT_EQ(ws.receive(), R"({"event":"app-exit-confirm-requested","payload":null})");
    EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace bc::dispatch
