#pragma once

// For tests only: the real loopback bridge in front of a running application
// (its frames and replies reach a test's WebSocket as they reach a page).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::testing {

class TabBridge {
public:
    // Serves the application's "main" web view; the sink goes to this bridge.
    void start(const platform::shell::testing::RunningApp& app) { start(app.app()); }
    void start(const platform::shell::AppHandle& app) {
        m_host = platform::shell::make_bridge_host(app);
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
        app.set_frontend_sink(platform::shell::bridge_sink(m_bridge));
        m_token = app.webview("main")->token();
    }
    void stop() { m_bridge.stop(); }

    platform::shell::bridge::Bridge& bridge() { return m_bridge; }
    std::uint16_t port() const { return m_port; }
    const std::string& token() const { return m_token; }
    platform::shell::bridge::testing::BridgeSocket connect() const { return {m_port, m_token}; }

    // One call over the socket: its reply, past the frames and events before it.
    static Json call(platform::shell::bridge::testing::BridgeSocket& ws, std::uint64_t id, std::string_view cmd,
                     const Json& args) {
        ws.send(json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
        for (;;) {
            const std::string message = ws.receive();
            if (ws.got_binary()) continue;
            Json parsed = Json::parse(message);
            if (parsed.contains("id")) return parsed;
        }
    }

private:
    std::shared_ptr<platform::shell::bridge::BridgeHost> m_host;
    platform::shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
    std::string m_token;
};

}  // namespace bc::plugins::browser::testing
