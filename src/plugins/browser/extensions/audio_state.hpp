#pragma once

// Each tab's audio state as the companion extension's badge tells it ("A"
// audible, "M" muted, case-sensitive, each independent), sent as
// "browser-audio-state" only when a tab's flags change. UI thread, except
// forget_tab (any thread).

#include <string_view>
#include <utility>

#include "platform/cef/objects.hpp"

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
// UI thread; a null browser logs at debug level and does nothing.
void handle_action_update(const platform::cef::RefPtr<platform::cef::Browser>& browser);
// UI thread: the engine saw the page start or stop playing; the tab's
// flags are that and its mute, compared and sent like the badge's.
void handle_playing_change(const platform::cef::RefPtr<platform::cef::Browser>& browser, bool playing);
// A tab left the registry: its last flags go, so a new tab reusing the id
// reports afresh. Any thread.
void forget_tab(std::string_view tab_id);

namespace testing {
void reset();
}  // namespace testing

}  // namespace bc::plugins::browser::extensions::audio_state
