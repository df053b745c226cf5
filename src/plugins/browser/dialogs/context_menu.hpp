#pragma once

// The context menu of a page: the engine builds it, this handler trims it
// (the engine's entries the application does not offer, and the separators
// they leave behind) and, with text selected while a context is active,
// appends the application's own "Ask AI" entry. Choosing that entry sends
// the selected text to the main window as "text-selection-action-event".
// UI thread only; the handler keeps nothing between calls.

#include <memory>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "plugins/browser/tab_core/handler_count.hpp"

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::context_menu {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::context_menu";

namespace cef = platform::cef;

inline constexpr int ask_ai_command_id = 26500;
// The engine's entries removed from every menu: this range, then the list.
inline constexpr int removed_range_first = 49000;
inline constexpr int removed_range_last = 50000;
inline constexpr std::array<int, 13> removed_command_ids = {35011, 35004, 35002, 50162, 50100, 50102, 50103,
                                                            50123, 50127, 50108, 50174, 50191, 51034};
// Characters (Unicode scalar values) of a selection that are sent.
inline constexpr std::size_t max_selection_characters = 4096;

// The selection as it is sent: trimmed of Unicode white space at both ends,
// then its first max_selection_characters; ill-formed UTF-8 is replaced
// first. Empty: nothing to send.
std::string selection_to_send(std::string_view selection);

class BrowserContextMenuHandler final : public cef::ContextMenuHandler {
public:
    // The tab a command came from is looked up among `tabs`.
    explicit BrowserContextMenuHandler(std::shared_ptr<store::TabRegistry> tabs) : m_tabs(std::move(tabs)) {}
    void on_before_context_menu(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                                const cef::RefPtr<cef::ContextMenuParams>& params,
                                const cef::RefPtr<cef::MenuModel>& model) override;
    bool on_context_menu_command(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                                 const cef::RefPtr<cef::ContextMenuParams>& params, int command_id,
                                 int event_flags) override;
    // run_context_menu, run_quick_menu and on_quick_menu_command answer
    // false and the dismissals do nothing: the handler's defaults.

private:
    HandlerCount m_count;
    std::shared_ptr<store::TabRegistry> m_tabs;
};

}  // namespace bc::plugins::browser::context_menu
