// The write path as a page drives it: a WebSocket client on 127.0.0.1, the
// loopback bridge, the shell, the dispatcher, DbState and the application's
// own database opener on a temporary data root.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/bridge_host.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "util/json.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::commands {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

constexpr const char* bridge_e2e_context = "11111111-1111-4111-8111-111111111111";
constexpr const char* bridge_e2e_note = "77777777-7777-4777-8777-777777777777";
constexpr const char* bridge_e2e_missing = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view bridge_e2e_pool_event = "db-pool-changes-event";

// A page's side of the bridge socket. Reads give up after a guard time (a
// lost frame, not a timing assumption) and then return nothing.
class BridgeE2eClient {
public:
    BridgeE2eClient(std::uint16_t port, std::string_view token) {
        auto opened = platform::shell::bridge::testing::BridgeSocket::open(port, token, std::chrono::seconds(60));
        if (!opened) {
            m_error = std::move(opened.error());
            return;
        }
        m_ws.emplace(std::move(*opened));
    }

    const std::string& error() const { return m_error; }

    // Sends an invoke without waiting for its reply.
    void send(std::uint64_t id, std::string_view cmd, const Json& args) {
        const auto sent = m_ws->try_send(json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
        if (!sent) ADD_FAILURE() << "write: " << sent.error();
    }

    // Every frame up to and including the replies to ids first..last.
    std::vector<Json> replies(std::uint64_t first, std::uint64_t last) {
        std::size_t left = last - first + 1;
        return read_until([&](const Json& frame) {
            return frame.contains("id") && frame["id"] >= first && frame["id"] <= last && --left == 0;
        });
    }

    // Sends an invoke and returns every frame up to and including its reply.
    std::vector<Json> invoke(std::uint64_t id, std::string_view cmd, const Json& args) {
        const auto sent = m_ws->try_send(json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
        if (!sent) {
            ADD_FAILURE() << "write: " << sent.error();
            return {};
        }
        return read_until([id](const Json& frame) { return frame.contains("id") && frame["id"] == id; });
    }

    // Every frame up to and including the `count`-th event of that name.
    std::vector<Json> events(std::string_view name, std::size_t count) {
        std::size_t seen = 0;
        return read_until([&](const Json& frame) { return frame.value("event", "") == name && ++seen == count; });
    }

private:
    template <class Last>
    std::vector<Json> read_until(Last last) {
        std::vector<Json> frames;
        for (;;) {
            const auto message = m_ws->try_receive();
            if (!message) {
                ADD_FAILURE() << "read: " << message.error() << " after " << frames.size() << " frames";
                return frames;
            }
            auto frame = json::parse(*message);
            if (!frame) {
                ADD_FAILURE() << frame.error().to_string();
                return frames;
            }
            frames.push_back(std::move(*frame));
            if (last(frames.back())) return frames;
        }
    }

    std::optional<platform::shell::bridge::testing::BridgeSocket> m_ws;
    std::string m_error;
};

// Runs `job` on a thread of its own, as a page's socket lives apart from the
// application's threads.
template <class Job>
auto bridge_e2e_on_client_thread(Job job) {
    return std::async(std::launch::async, std::move(job)).get();
}

// The frames as "event <name>" / "ok <value>" / "err <value>" lines.
std::vector<std::string> bridge_e2e_lines(const std::vector<Json>& frames) {
    std::vector<std::string> lines;
    for (const auto& f : frames) {
        if (f.contains("event")) {
            lines.push_back("event " + f["event"].get<std::string>());
        } else if (f.contains("ok")) {
            lines.push_back("ok " + json::dump(f["ok"]));
        } else if (f.contains("err")) {
            lines.push_back("err " + json::dump(f["err"]));
        } else {
            lines.push_back("other " + json::dump(f));
        }
    }
    return lines;
}

// The payloads of the pool-change events among the frames.
std::vector<Json> bridge_e2e_pool_payloads(const std::vector<Json>& frames) {
    std::vector<Json> out;
    for (const auto& f : frames) {
        if (f.value("event", "") == bridge_e2e_pool_event) out.push_back(f["payload"]);
    }
    return out;
}

// The one change of a pool-change payload with its timestamps checked and
// taken out, so the rest can be compared whole.
Json bridge_e2e_without_times(Json payload) {
    if (!payload["sets"].is_array() || payload["sets"].size() != 1u || payload["sets"][0]["changes"].size() != 1u) {
        ADD_FAILURE() << "not one change: " << payload;
        return payload;
    }
    Json& row = payload["sets"][0]["changes"][0];
    EXPECT_TRUE(row["created_at"].is_string()) << row;
    EXPECT_TRUE(row["updated_at"].is_string()) << row;
    row.erase("created_at");
    row.erase("updated_at");
    return payload;
}

// The expected pool-change payload of the note in its context.
Json bridge_e2e_note_change(std::string_view color, std::string_view content) {
    Json row;
    row["__op__"] = "INSERT";
    row["__source__"] = "local";
    row["color"] = color;
    row["content"] = content;
    row["context_id"] = bridge_e2e_context;
    row["group_id"] = nullptr;
    row["id"] = bridge_e2e_note;
    row["position_x"] = 5.0;
    row["position_y"] = -6.5;
    row["scale"] = 1.0;
    Json set;
    set["name"] = "pool.canvasNote.byContext";
    set["contextId"] = bridge_e2e_context;
    set["changes"] = Json::array({row});
    return Json{{"sets", Json::array({set})}};
}

Json bridge_e2e_mutation(std::string_view name, Json args) {
    return Json{{"input", Json{{"name", name}, {"args", std::move(args)}}}};
}

class BridgeEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Info);
        app_exit::exit::testing::reset();
        m_root = connection::testing::temp_server_folder("bridge-e2e-root");
        ASSERT_FALSE(m_root.empty());
        ASSERT_EQ(::setenv("APP_DATA_DIR", m_root.c_str(), 1), 0);

        ASSERT_NO_FATAL_FAILURE(testing::build_app(m_app, {"main", "canvas"}));

        m_host = platform::shell::make_bridge_host(app());
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
        app().set_frontend_sink(platform::shell::bridge_sink(m_bridge));

        app().manage(auth::AuthState::create(app()));
        // The production worker: the engine, the migrations and the opening
        // hooks on the data root of APP_DATA_DIR.
        app().manage(state::DbState::create(app()));
    }

    void TearDown() override {
        m_bridge.stop();
        if (m_app) app().state<state::DbState>().shutdown();
        m_app.reset();
        m_host.reset();
        ::unsetenv("APP_DATA_DIR");
        app_exit::exit::testing::reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }
    std::string token(std::string_view label) const { return app().webview(label)->token(); }

    // The application's own server, reached as the application reaches it.
    Result<EmbeddedDbConnection> database() const {
        return EmbeddedDbConnection::connect(fmt::format("host={} dbname={} user={} options='' client_encoding=UTF8",
                                                         (m_root / "db" / "run").string(), engine::default_database,
                                                         engine::database_user));
    }

    // The probe opens the database with its schema; the note's context is
    // put in beside the anonymous profile.
    void open_with_context(BridgeE2eClient& client, std::uint64_t& id) const {
        const auto probe =
            bridge_e2e_on_client_thread([&] { return client.invoke(++id, "probe_db_embedded", Json::object()); });
        ASSERT_FALSE(probe.empty());
        ASSERT_TRUE(probe.back().contains("ok")) << probe.back();
        auto conn = database();
        ASSERT_TRUE(conn) << conn.error().to_string();
        ASSERT_EQ(migrations::testing::sql_outcome(
                      *conn, std::string("INSERT INTO context (id, title, color, cef_profile_id) SELECT '") +
                                 bridge_e2e_context +
                                 "', 'Visible', '#112233', id FROM cef_profile WHERE user_id IS NULL"),
                  "OK");
    }

    std::string sql_rows(std::string_view sql) const {
        auto conn = database();
        if (!conn) return conn.error().to_string();
        return migrations::testing::sql_rows(*conn, sql);
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::optional<platform::shell::App> m_app;
    std::shared_ptr<platform::shell::bridge::BridgeHost> m_host;
    platform::shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
    fs::path m_root;
};

TEST_F(BridgeEndToEndTest, MutationsOverTheSocketSendTheirPoolEventsBeforeTheReply) {
    BridgeE2eClient main(m_port, token("main"));
    ASSERT_EQ(main.error(), "");
    BridgeE2eClient canvas(m_port, token("canvas"));
    ASSERT_EQ(canvas.error(), "");
    std::uint64_t id = 0;

    // A round trip per socket registers both with the bridge.
    const auto status =
        bridge_e2e_on_client_thread([&] { return canvas.invoke(++id, "get_db_embedded_status", Json::object()); });
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["ok"]["storagePath"], (m_root / "db").string());
    ASSERT_NO_FATAL_FAILURE(open_with_context(main, id));

    // Create, then update colour and text (both normalised on the way).
    const Json create = bridge_e2e_mutation("canvasNote.create", Json{{"id", bridge_e2e_note},
                                                                      {"contextId", bridge_e2e_context},
                                                                      {"positionX", 5},
                                                                      {"positionY", -6.5},
                                                                      {"content", "hello"}});
    const auto created = bridge_e2e_on_client_thread([&] { return main.invoke(++id, "db_execute_mutation", create); });
    // The opening already settled the active context, so no notification
    // refresh follows the pool event.
    const std::vector<std::string> committed = {"event db-pool-changes-event", "ok null"};
    EXPECT_EQ(bridge_e2e_lines(created), committed);
    ASSERT_EQ(bridge_e2e_pool_payloads(created).size(), 1u);
    EXPECT_EQ(bridge_e2e_without_times(bridge_e2e_pool_payloads(created)[0]),
              bridge_e2e_note_change("#F7EECC", "hello"));
    EXPECT_EQ(created.back()["id"], id);

    const Json update =
        bridge_e2e_mutation("canvasNote.update",
                            Json{{"id", bridge_e2e_note}, {"color", 0xAABBCC}, {"content", "one\r\ntwo\rthree"}});
    const auto updated = bridge_e2e_on_client_thread([&] { return main.invoke(++id, "db_execute_mutation", update); });
    EXPECT_EQ(bridge_e2e_lines(updated), committed);
    ASSERT_EQ(bridge_e2e_pool_payloads(updated).size(), 1u);
    EXPECT_EQ(bridge_e2e_without_times(bridge_e2e_pool_payloads(updated)[0]),
              bridge_e2e_note_change("#AABBCC", "one\ntwo\nthree"));
    const std::string row_after_update = R"([{"color":"#AABBCC","content":"one\ntwo\nthree"}])";
    EXPECT_EQ(sql_rows(std::string("SELECT color, content FROM canvas_note WHERE id = '") + bridge_e2e_note + "'"),
              row_after_update);

    // Failures: the error text is the reply, nothing is sent before it and
    // the row stays as it was.
    struct Case {
        std::string name;
        Json input;
        std::string text_part;
    };
    const std::vector<Case> cases = {
        {"update of a missing note",
         bridge_e2e_mutation("canvasNote.update", Json{{"id", bridge_e2e_missing}, {"content", "lost"}}),
         std::string("canvasNote ") + bridge_e2e_missing + " is missing or unavailable"},
        {"create over an existing id",
         bridge_e2e_mutation("canvasNote.create", Json{{"id", bridge_e2e_note},
                                                       {"contextId", bridge_e2e_context},
                                                       {"positionX", 0},
                                                       {"positionY", 0},
                                                       {"content", "again"}}),
         "canvas_note_pkey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failed =
            bridge_e2e_on_client_thread([&] { return main.invoke(++id, "db_execute_mutation", c.input); });
        ASSERT_EQ(failed.size(), 1u) << json::dump(Json(failed));
        ASSERT_TRUE(failed[0]["err"].is_string()) << failed[0];
        const std::string text = failed[0]["err"].get<std::string>();
        EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
        EXPECT_EQ(app().state<state::DbState>().last_error(), text);
        EXPECT_EQ(sql_rows(std::string("SELECT color, content FROM canvas_note WHERE id = '") + bridge_e2e_note + "'"),
                  row_after_update);
        EXPECT_EQ(sql_rows(std::string("SELECT count(*) AS n FROM canvas_note")), R"([{"n":1}])");
    }

    const Json last = bridge_e2e_mutation("canvasNote.update", Json{{"id", bridge_e2e_note}, {"color", nullptr}});
    const auto reset = bridge_e2e_on_client_thread([&] { return main.invoke(++id, "db_execute_mutation", last); });
    EXPECT_EQ(bridge_e2e_lines(reset), committed);
    ASSERT_EQ(bridge_e2e_pool_payloads(reset).size(), 1u);
    EXPECT_EQ(bridge_e2e_without_times(bridge_e2e_pool_payloads(reset)[0]),
              bridge_e2e_note_change("#F7EECC", "one\ntwo\nthree"));
    EXPECT_EQ(reset.back(), (Json{{"id", id}, {"ok", nullptr}}));

    // The other window heard the three commits and nothing of the failures.
    const auto heard = bridge_e2e_on_client_thread([&] { return canvas.events(bridge_e2e_pool_event, 3); });
    const std::vector<Json> expected = {bridge_e2e_pool_payloads(created)[0], bridge_e2e_pool_payloads(updated)[0],
                                        bridge_e2e_pool_payloads(reset)[0]};
    EXPECT_EQ(bridge_e2e_pool_payloads(heard), expected);
}

// A page that sends its edits of one note without waiting for each answer
// (typing saved as it goes, then the window closing) has them stored in the
// order it sent them: the last text is the one kept, and each reply and
// pool event comes in that order.
TEST_F(BridgeEndToEndTest, EditsSentBackToBackAreStoredInTheOrderTheyWereSent) {
    BridgeE2eClient main(m_port, token("main"));
    ASSERT_EQ(main.error(), "");
    std::uint64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(open_with_context(main, id));
    const Json create = bridge_e2e_mutation("canvasNote.create", Json{{"id", bridge_e2e_note},
                                                                      {"contextId", bridge_e2e_context},
                                                                      {"positionX", 0},
                                                                      {"positionY", 0},
                                                                      {"content", ""}});
    ASSERT_EQ(bridge_e2e_lines(
                  bridge_e2e_on_client_thread([&] { return main.invoke(++id, "db_execute_mutation", create); })),
              (std::vector<std::string>{"event db-pool-changes-event", "ok null"}));

    constexpr int rounds = 20;
    constexpr int edits = 25;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t first = id + 1;
        const auto frames = bridge_e2e_on_client_thread([&] {
            for (int i = 0; i < edits; ++i) {
                main.send(++id, "db_execute_mutation",
                          bridge_e2e_mutation("canvasNote.update", Json{{"id", bridge_e2e_note},
                                                                        {"content", fmt::format("{}.{}", round, i)}}));
            }
            return main.replies(first, id);
        });
        std::vector<std::uint64_t> answered;
        std::vector<std::string> contents;
        for (const auto& f : frames) {
            if (f.contains("id")) answered.push_back(f["id"].get<std::uint64_t>());
            if (f.value("event", "") == bridge_e2e_pool_event) {
                contents.push_back(f["payload"]["sets"][0]["changes"][0]["content"].get<std::string>());
            }
        }
        std::vector<std::uint64_t> in_order(edits);
        std::vector<std::string> sent(edits);
        for (int i = 0; i < edits; ++i) {
            in_order[i] = first + i;
            sent[i] = fmt::format("{}.{}", round, i);
        }
        EXPECT_EQ(answered, in_order);
        EXPECT_EQ(contents, sent);
        ASSERT_EQ(sql_rows(std::string("SELECT content FROM canvas_note WHERE id = '") + bridge_e2e_note + "'"),
                  fmt::format(R"([{{"content":"{}.{}"}}])", round, edits - 1));
    }
}

}  // namespace
}  // namespace bc::plugins::db::commands
