#pragma once

// What extensions ask of the application: tab requests become front-end
// events, window changes and navigations are refused, action changes and
// closed pop-ups are told to the front end (the companion extension's go to
// the audio state). Every request answers true, so the engine does nothing
// of its own. UI thread (the engine calls it); the audio states it feeds are
// given when it is registered.

#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"
#include "plugins/browser/extensions/audio_state.hpp"

namespace bc::plugins::browser::extensions::shell_handler {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::extensions::shell_handler";

// The extension whose toolbar badge tells each tab's audio state.
inline constexpr std::string_view companion_extension_id = "nmknceebcahnpodkkadnbfikjiddjaea";

// The extension's id, or "none" without an extension or with an empty id.
std::string ext_id(const platform::cef::RefPtr<platform::cef::Extension>& extension);

class ShellHandler final : public platform::cef::ExtensionShellHandler {
public:
    using ExtensionRef = platform::cef::RefPtr<platform::cef::Extension>;
    using BrowserRef = platform::cef::RefPtr<platform::cef::Browser>;
    explicit ShellHandler(std::shared_ptr<const audio_state::AudioStates> audio) : m_audio(std::move(audio)) {}
    bool on_extension_open_tab(const ExtensionRef& extension, const BrowserRef& source, const std::string& url,
                               int reason, bool active, bool user_gesture) override;
    bool on_extension_open_window(const ExtensionRef& extension, const BrowserRef& source, const std::string& url,
                                  int type, int state, platform::cef::Rect bounds, bool user_gesture) override;
    bool on_extension_navigate_tab(const ExtensionRef& extension, const BrowserRef& target, int tab_id,
                                   const std::optional<std::string>& url) override;
    bool on_extension_activate_tab(const ExtensionRef& extension, const BrowserRef& target, int tab_id) override;
    bool on_extension_close_tab(const ExtensionRef& extension, const BrowserRef& target, int tab_id) override;
    bool on_extension_update_window(const ExtensionRef& extension, int window_id, bool focused, int state,
                                    platform::cef::Rect bounds) override;
    bool on_extension_close_window(const ExtensionRef& extension, int window_id) override;
    void on_extension_action_popup_closed(const ExtensionRef& extension, const BrowserRef& owner) override;
    void on_extension_action_updated(const ExtensionRef& extension, const BrowserRef& browser) override;

private:
    std::shared_ptr<const audio_state::AudioStates> m_audio;
};

}  // namespace bc::plugins::browser::extensions::shell_handler
