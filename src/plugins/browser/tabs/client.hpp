#pragma once

// The engine's entry into a tab: the client of each tab browser, the
// delegate of its window and of its browser view. Every callback runs on the
// engine's UI thread; the handlers keep no state but the tab's shared id and
// the services the store handed the client.

#include <functional>
#include <string>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/tab_core/tab.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::client {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::client";
inline constexpr std::string_view channel_log_target = "brindlecourt_lib::plugins::browser::scripts::channel";

namespace cef = platform::cef;

class BrowserClient final : public cef::Client {
public:
    // `services` null: the tab goes without them (its icons are not fetched)
    // and its handlers read the installed registry.
    // Its handlers act in `tabs`; without it, in the record's registry.
    BrowserClient(tab::SharedIdRef shared_id, services::ServicesRef services, store::RegistryRef tabs = nullptr);

    cef::RefPtr<cef::LifeSpanHandler> get_life_span_handler() override;
    cef::RefPtr<cef::LoadHandler> get_load_handler() override;
    cef::RefPtr<cef::DisplayHandler> get_display_handler() override;
    cef::RefPtr<cef::RequestHandler> get_request_handler() override;
    cef::RefPtr<cef::KeyboardHandler> get_keyboard_handler() override;
    cef::RefPtr<cef::PermissionHandler> get_permission_handler() override;
    cef::RefPtr<cef::LoginHandler> get_login_handler() override;
    cef::RefPtr<cef::DownloadHandler> get_download_handler() override;
    bool on_process_message_received(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                                     cef::ProcessId source, std::string_view message) override;
    // file chooser
    cef::RefPtr<cef::DialogHandler> get_dialog_handler() override;
    // messenger channel
    bool on_page_message_received(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                                  cef::ProcessId source, std::string_view message,
                                  std::string_view sender_origin) override;
    // context menu
    cef::RefPtr<cef::ContextMenuHandler> get_context_menu_handler() override;

private:
    tab::SharedIdRef m_shared_id;
    services::ServicesRef m_services;
    // The records the handlers read: the services' registry.
    store::RegistryRef m_tabs;
    // The downloads its download and dialog handlers act in: the services'
    // (the installed record's without services).
    downloads::state::RegistriesRef m_downloads;
};

class TabWindowDelegate final : public cef::WindowDelegate {
public:
    TabWindowDelegate(tab::SharedIdRef shared_id, cef::RefPtr<cef::BrowserView> view, cef::Rect bounds,
                      store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_view(std::move(view)), m_bounds(bounds), m_tabs(std::move(tabs)) {}

    void on_window_created(const cef::RefPtr<cef::Window>& window) override;
    void on_window_destroyed(const cef::RefPtr<cef::Window>& window) override;
    bool can_close(const cef::RefPtr<cef::Window>& window) override;
    cef::Rect get_initial_bounds(const cef::RefPtr<cef::Window>& window) override;
    bool is_frameless(const cef::RefPtr<cef::Window>& window) override;

private:
    tab::SharedIdRef m_shared_id;
    cef::RefPtr<cef::BrowserView> m_view;
    cef::Rect m_bounds;
    store::RegistryRef m_tabs;
};

// How a tab asks the application to quit with the front end's confirmation
// (its close shortcut, its window closed from outside). Set once at start-up
// by the application; without it the close shortcut only logs and an
// outside close closes the tab's browser. Any thread.
using ExitRequest = std::function<void(const platform::shell::AppHandle& app, std::string_view reason)>;
void set_exit_request(ExitRequest hook);

// The page channel's scroll handler: {"x","y"} numbers, rounded half away
// from zero and saturated to 32 bits.
void handle_scroll(store::TabRegistry& tabs, std::string_view id, const Json& payload);

}  // namespace bc::plugins::browser::client
