// The application's commands over the real loopback bridge, sent requests
// nested far past the JSON bound: each is answered with the bound's text and
// the application keeps serving.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/bridge_host.hpp"
#include "platform/shell/bridge/testing_client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/db/state/db_state.hpp"

namespace bc::dispatch {
namespace {

namespace http = boost::beast::http;
using platform::shell::bridge::testing::BridgeSocket;

class DispatchBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::Builder builder;
        install(builder);
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        platform::shell::WindowConfig config;
        config.label = "main";
        config.focus = false;
        ASSERT_TRUE(app().create_window(config));
        app().manage(plugins::auth::AuthState::create(app()));
        app().manage(plugins::db::state::DbState::failed(app(), "no database in the dispatcher's tests"));
        m_host = platform::shell::make_bridge_host(app());
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
        m_token = app().webview("main")->token();
    }
    void TearDown() override {
        m_bridge.stop();
        m_app.reset();
    }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }

    http::response<http::string_body> post(std::string_view command, std::string body) {
        return platform::shell::bridge::testing::post_invoke(m_port, m_token, command, std::move(body));
    }

    std::optional<platform::shell::App> m_app;
    std::shared_ptr<platform::shell::bridge::BridgeHost> m_host;
    platform::shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
    std::string m_token;
};

TEST_F(DispatchBridgeTest, DeepRequestsAreRefusedAndTheApplicationKeepsServing) {
    const std::string deep_text = "JSON nested deeper than 512 levels";
    const std::string envelope_text =
        R"({"err":"invalid args `input` for command `db_execute_mutation`: invalid type: integer `5`, expected )"
        R"(adjacently tagged enum ExecuteMutationInput"})";
    const auto overlay = post("is_performance_overlay_enabled", "");
    ASSERT_EQ(overlay.result(), http::status::ok);

    BridgeSocket ws(m_port, m_token);
    auto ws_call = [&](const std::string& frame) { return ws.call(frame); };

    std::uint64_t id = 0;
    for (const std::size_t depth : {100'000u, 1'000'000u}) {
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
            EXPECT_EQ(refused.result(), http::status::bad_request);
            EXPECT_EQ(refused.body(), "invalid JSON body: " + deep_text);
            const std::string frame = R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + c.command +
                                      R"(","args":)" + c.args + "}";
            EXPECT_EQ(ws_call(frame), json::dump(Json{{"error", "invalid JSON: " + deep_text}}));

            const auto again = post("is_performance_overlay_enabled", "");
            EXPECT_EQ(again.result(), http::status::ok);
            EXPECT_EQ(again.body(), overlay.body());
            EXPECT_EQ(post("db_execute_mutation", R"({"input":5})").body(), envelope_text);
            ++id;
            EXPECT_EQ(ws_call(R"({"id":)" + std::to_string(id) + R"(,"cmd":"is_performance_overlay_enabled"})"),
                      R"({"id":)" + std::to_string(id) + R"(,)" + overlay.body().substr(1));
        }
    }
}

}  // namespace
}  // namespace bc::dispatch
