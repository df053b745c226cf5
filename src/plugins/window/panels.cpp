/*
 * Hands the main window the path of a panel's page, making the panel's window when there is none
 * yet. The caller is checked first and the label second, so a refused call creates nothing; then
 * come a lookup, a creation and a second lookup, and the path is built from the token of the web
 * view found.
 */
#include "plugins/window/panels.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bc::plugins::window::panels {

namespace shell = platform::shell;

namespace {

// A hostile label is quoted back only this far.
constexpr std::size_t max_quoted_label = 64;

shell::WindowConfig panel_window(std::string_view label) {
    shell::WindowConfig config;
    config.label = std::string(label);
    // Any label but the agent's gets the second title, so the label must have passed
    // is_panel_label before it comes here.
    config.title = label == agent_label ? "Agent" : "Messengers";
    config.url = "index.html";
    config.size = {420, 640};
    config.visible = false;
    config.focus = false;
    config.decorations = false;
    config.parent = "main";
    return config;
}

std::string page_path(const shell::Webview& webview) { return fmt::format("/w/{}/index.html", webview.token()); }

}  // namespace

bool is_panel_label(std::string_view label) {
    return std::find(panel_labels.begin(), panel_labels.end(), label) != panel_labels.end();
}

Result<std::string> panel_address(const shell::AppHandle& app, const shell::Webview& caller, std::string_view label) {
    if (caller.label() != "main") {
        return fail("get_panel_address is only available from the main window");
    }
    if (!is_panel_label(label)) {
        return fail("`{}` is not a panel: expected agent or messenger-overlay", label.substr(0, max_quoted_label));
    }
    if (auto webview = app.webview(label)) return page_path(*webview);
    auto made = app.create_window(panel_window(label));
    // A call that raced this one may have made it first.
    if (auto webview = app.webview(label)) return page_path(*webview);
    // The creation error counts only now that the second lookup has found nothing.
    if (!made)
        return std::unexpected(std::move(made).error().context(fmt::format("failed to create the {} panel", label)));
    return fail("the {} panel has no web view", label);
}

}  // namespace bc::plugins::window::panels
