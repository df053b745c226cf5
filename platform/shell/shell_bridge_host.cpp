#include "platform/shell/shell_bridge_host.hpp"

#include <utility>
#include <vector>

#include "platform/shell/bridge/bridge_host.hpp"
#include "util/log.hpp"

namespace bc::platform::shell {

namespace {

class ShellBridgeHost final : public bridge::BridgeHost {
public:
    explicit ShellBridgeHost(AppHandle app) : m_app(std::move(app)) {}

    std::optional<bridge::WebviewIdentity> identity_for_token(std::string_view token) override {
        const auto webview = m_app.webview_for_token(token);
        if (!webview) {
            return std::nullopt;
        }
        return bridge::WebviewIdentity{webview->window_label(), webview->label()};
    }

    void invoke(const bridge::WebviewIdentity& caller, std::string command, Json args,
                std::function<void(bridge::InvokeReply)> reply) override {
        std::string name = command;
        m_app.invoke(InvokeRequest{caller.webview_label, std::move(command), std::move(args)},
                     [reply = std::move(reply), name = std::move(name)](InvokeOutcome outcome) {
                         switch (outcome.kind) {
                         case InvokeOutcome::Kind::Resolved:
                             reply(bridge::InvokeReply{true, std::move(outcome.value)});
                             break;
                         case InvokeOutcome::Kind::Rejected:
                             reply(bridge::InvokeReply{false, std::move(outcome.value)});
                             break;
                         case InvokeOutcome::Kind::Dropped:
                             reply(bridge::InvokeReply{
                                 false, Json(fmt::format("command {} ended without an answer", name))});
                             break;
                         }
                     });
    }

    std::optional<bridge::Asset> asset(const bridge::WebviewIdentity&, std::string_view path) override {
        auto loaded = m_app.asset(path);
        if (!loaded) {
            log::error("brindlecourt_lib::platform::shell", "asset {} could not be served: {}", path,
                       loaded.error());
            return std::nullopt;
        }
        if (!*loaded) {
            return std::nullopt;
        }
        return bridge::Asset{std::move((*loaded)->mime_type), std::move((*loaded)->bytes), {}};
    }

    std::string init_script(const bridge::WebviewIdentity&) override { return m_app.init_script(); }

private:
    AppHandle m_app;
};

}  // namespace

std::shared_ptr<bridge::BridgeHost> make_bridge_host(AppHandle app) {
    return std::make_shared<ShellBridgeHost>(std::move(app));
}

}  // namespace bc::platform::shell
