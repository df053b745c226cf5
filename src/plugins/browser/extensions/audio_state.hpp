#pragma once

// Each tab's audio state as the companion extension's badge tells it ("A"
// audible, "M" muted, case-sensitive, each independent), sent as
// "browser-audio-state" only when a tab's flags change. UI thread, except
// forget_tab (any thread).

#include <memory>
#include <string_view>
#include <utility>

#include "platform/cef/objects.hpp"
#include "plugins/browser/events/application.hpp"

namespace bc::plugins::browser::extensions::audio_state {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::extensions::audio_state";

struct AudioFlags {
    bool audible = false;
    bool muted = false;
    friend bool operator==(const AudioFlags&, const AudioFlags&) = default;
};

// The badge's letters.
AudioFlags flags_of_badge(std::string_view text);
// UI thread: (false, false) without a manager or a badge.
AudioFlags read_audio_flags(const platform::cef::RefPtr<platform::cef::Browser>& browser);
// The last flags sent of each tab of one application. Made once by the
// composition root; tests make their own. The step it posts holds its
// state, never the object.
class AudioStates {
public:
    // The flags are sent to the application `application` answers at each
    // send: that of the record's tab registry (none: nothing is sent).
    explicit AudioStates(browser::events::ApplicationSource application);
    // UI thread; a null browser logs at debug level and does nothing.
    void handle_action_update(const platform::cef::RefPtr<platform::cef::Browser>& browser) const;
    // UI thread: the engine saw the page start or stop playing; the tab's
    // flags are that and its mute, compared and sent like the badge's.
    void handle_playing_change(const platform::cef::RefPtr<platform::cef::Browser>& browser, bool playing) const;
    // A tab left the registry: its last flags go, so a new tab reusing the id
    // reports afresh. Any thread.
    void forget_tab(std::string_view tab_id) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace bc::plugins::browser::extensions::audio_state
