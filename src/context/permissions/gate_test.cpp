// The permission gate end to end: pages of several windows invoke over the
// real loopback bridge with their own tokens, against the generated tables.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "context/permissions/permissions.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "platform/shell/stock_plugins.hpp"
#include "util/log_capture.hpp"

namespace bc::context {
namespace {

namespace shell = platform::shell;

// Answers with the "url" values its call carries: what reached the plugin.
std::unique_ptr<shell::Plugin> scope_echo_plugin() {
    shell::PluginParts parts;
    // Named "http" so that calls to plugin:http arrive here, with the scopes that the tables
    // attach to them.
    parts.name = "http";
    parts.invoke = [](shell::Invoke call) {
        Json urls = Json::array();
        for (const std::string_view url : call.scopes.allow("url")) {
            urls.push_back(std::string(url));
        }
        // Answering consumes the resolver, so a call is resolved once. Returning true marks it as
        // handled.
        std::move(call.resolver).resolve(Json{{"command", call.command()}, {"urls", urls}});
        return true;
    };
    return shell::make_plugin(std::move(parts));
}

// Encodes just the two separators found in plugin commands: "plugin:os|platform" becomes
// "plugin%3Aos%7Cplatform".
std::string encoded(std::string_view command) {
    std::string out;
    for (const char c : command) {
        if (c == ':') {
            out += "%3A";
        } else if (c == '|') {
            out += "%7C";
        } else {
            out += c;
        }
    }
    return out;
}

// One application with seven windows behind one bridge. The windows differ only in their labels,
// so any difference in the replies comes from what the tables grant each label.
class PermissionGate : public ::testing::Test {
protected:
    void SetUp() override {
        m_logger = std::make_shared<log::testing::CaptureLogger>();
        // Installed before the application is built, and only from Warn up, so that the log test
        // sees the refusals without lesser messages.
        log::testing::replace_logger(m_logger, log::Level::Warn);
        shell::Builder builder;
        builder.plugin(shell::os_plugin());
        builder.plugin(shell::app_plugin({"Brindlecourt", "1.2.3", "com.brindlecourt.desktop.core"}));
        // Only os, app and this http plugin exist. A permitted call to any other plugin therefore
        // ends in "not found", which tells it apart from a refusal.
        builder.plugin(scope_echo_plugin());
        builder.invoke_handler([](shell::Invoke call) {
            if (call.command() != "whoami") {
                // False means that the command isn't this handler's.
                return false;
            }
            std::move(call.resolver).resolve(Json{{"window", call.webview().window_label()}});
            return true;
        });
        // Only the authority is given; the rest of the context keeps its defaults.
        auto built = builder.build(shell::AppContext{.authority = permission_producer()});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        for (const char* label : {"main", "toasts", "agent", "browser-url", "messenger-overlay", "files", "stranger"}) {
            shell::WindowConfig config;
            config.label = label;
            config.focus = false;
            ASSERT_TRUE(m_app->handle().create_window(config));
        }
        m_host = shell::make_bridge_host(m_app->handle());
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
    }
    void TearDown() override {
        // Requests end before the application goes, and the logger is replaced last, so messages
        // from the shutdown still go to the capturing one.
        m_bridge.stop();
        m_app.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // The token alone tells the bridge which window is calling. A refusal also comes with status
    // 200 and puts its error in the body.
    std::string post(std::string_view label, std::string_view command) {
        const std::string token = m_app->handle().webview(label)->token();
        const auto res = shell::bridge::testing::post_invoke(m_port, token, encoded(command), "{}");
        EXPECT_EQ(res.status, 200);
        return res.body;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logger;
    std::optional<shell::App> m_app;
    std::shared_ptr<shell::bridge::BridgeHost> m_host;
    shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
};

TEST_F(PermissionGate, EachWindowCallsWhatItsSetsGrant) {
    const auto refused = [](std::string_view command) {
        // Doubled braces are literal ones to fmt; the single pair takes the command.
        return fmt::format(R"({{"err":"Command {} not allowed by ACL"}})", command);
    };
    const std::string main_fetch = R"({"ok":{"command":"fetch","urls":["https://*","http://127.0.0.1:*/*"]}})";
    struct Case {
        std::string label;
        std::string command;
        std::string reply;
    };
    // Replies come in three kinds: "ok" from a plugin or handler, the ACL refusal, and "not found"
    // for a call that passed the gate. The unknown plugin "nope" gets a refusal, which shows that
    // permissions are checked before the plugin is looked up. For the same fetch, main sees two
    // URL patterns and browser-url one, so scopes follow the calling window.
    const std::vector<Case> cases = {
        {"main", "plugin:os|platform", R"({"ok":"linux"})"},
        {"main", "plugin:os|exe_extension", R"({"ok":""})"},
        {"main", "plugin:app|version", R"({"ok":"1.2.3"})"},
        {"main", "plugin:app|name", R"({"ok":"Brindlecourt"})"},
        // Not in the area's default set.
        {"main", "plugin:app|app_hide", refused("plugin:app|app_hide")},
        {"main", "plugin:http|fetch", main_fetch},
        // Permitted, but not a plugin this shell has.
        {"main", "plugin:window|set_fullscreen", R"({"err":"plugin window not found"})"},
        {"main", "plugin:fs|start_accessing_security_scoped_resource",
         refused("plugin:fs|start_accessing_security_scoped_resource")},
        {"toasts", "plugin:window|set_size", R"({"err":"plugin window not found"})"},
        {"toasts", "plugin:window|set_fullscreen", refused("plugin:window|set_fullscreen")},
        {"toasts", "plugin:os|platform", refused("plugin:os|platform")},
        {"toasts", "plugin:http|fetch", refused("plugin:http|fetch")},
        {"agent", "plugin:opener|open_url", R"({"err":"plugin opener not found"})"},
        {"agent", "plugin:fs|read_file", refused("plugin:fs|read_file")},
        {"browser-url", "plugin:http|fetch", R"({"ok":{"command":"fetch","urls":["https://*"]}})"},
        {"browser-url", "plugin:http|fetch_send", R"({"ok":{"command":"fetch_send","urls":["https://*"]}})"},
        {"browser-url", "plugin:opener|reveal_item_in_dir", refused("plugin:opener|reveal_item_in_dir")},
        {"messenger-overlay", "plugin:os|platform", R"({"ok":"linux"})"},
        {"messenger-overlay", "plugin:http|fetch", main_fetch},
        {"files", "plugin:fs|read_dir", R"({"err":"plugin fs not found"})"},
        {"files", "plugin:os|platform", R"({"ok":"linux"})"},
        {"stranger", "plugin:os|locale", refused("plugin:os|locale")},
        {"stranger", "plugin:nope|x", refused("plugin:nope|x")},
        // The application's own commands pass from any label.
        {"stranger", "whoami", R"({"ok":{"window":"stranger"}})"},
        {"toasts", "whoami", R"({"ok":{"window":"toasts"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.label);
        EXPECT_EQ(post(c.label, c.command), c.reply);
    }
}

TEST_F(PermissionGate, ARefusalIsLoggedOncePerWebviewAndCommand) {
    // Three equal refusals must leave a single line in the log.
    for (int i = 0; i < 3; ++i) {
        post("toasts", "plugin:window|set_fullscreen");
    }
    // Another webview with the same command, then the first webview with another command, each
    // earn a line of their own. The last call is permitted and logs nothing.
    post("stranger", "plugin:window|set_fullscreen");
    post("toasts", "plugin:os|platform");
    post("main", "plugin:os|platform");
    const std::string target = "brindlecourt_lib::platform::shell";
    EXPECT_EQ(
        m_logger->take(),
        (std::vector<std::string>{
            "WARN " + target +
                " Command plugin:window|set_fullscreen not allowed by ACL (window `toasts`, webview `toasts`)",
            "WARN " + target +
                " Command plugin:window|set_fullscreen not allowed by ACL (window `stranger`, webview `stranger`)",
            "WARN " + target + " Command plugin:os|platform not allowed by ACL (window `toasts`, webview `toasts`)",
        }));
}

}  // namespace
}  // namespace bc::context
