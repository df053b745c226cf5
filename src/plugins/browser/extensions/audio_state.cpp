/*
 * Turns two sources, the companion extension's badge and the engine's own playing notices, into
 * one pair of flags per tab. Both end in update(), which compares the pair with the last one kept
 * for that tab and emits an event only on a difference. The kept flags sit in a shared state
 * behind a mutex, because tabs can be forgotten from another thread. A badge update is first
 * posted to the UI thread, while a playing change is handled where it is called.
 */
#include "plugins/browser/extensions/audio_state.hpp"

#include <map>
#include <mutex>
#include <string>

#include "platform/cef/engine.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/shell_handler.hpp"
#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::extensions::audio_state {

struct AudioStates::State {
    // The application of the record the tabs belong to, asked at each send.
    browser::events::ApplicationSource application;
    // Guards `flags` alone; `application` is set in the constructor and only read afterwards.
    std::mutex mutex;
    std::map<std::string, AudioFlags, std::less<>> flags;
};

namespace {

namespace be = browser::events;

// Leaves without touching the kept flags when the browser has no tab id or its tab no context, so
// the next update is compared with the same flags as before.
void update(AudioStates::State& last, const platform::cef::RefPtr<platform::cef::Browser>& browser,
            const AudioFlags& flags) {
    const auto tab = tabs::tab_id_of(browser);
    if (!tab) return;
    const auto context = tabs::browser_context(browser);
    if (!context) {
        log::debug(log_target, "[audio] owning tab has no context; skip");
        return;
    }
    {
        // Comparing and storing happen under one lock, so two updates cannot both take the same
        // flags for new. The lock ends before the application is asked and the event sent, so
        // neither runs with the mutex held.
        std::lock_guard lock(last.mutex);
        const auto it = last.flags.find(*tab);
        if (it != last.flags.end() && it->second == flags) return;
        last.flags.insert_or_assign(*tab, flags);
    }
    const auto app = last.application ? last.application() : std::nullopt;
    if (!app) {
        log::error(log_target, "[audio] APP_HANDLE is not initialized");
        return;
    }
    log::debug(log_target, "[audio] tab id={} context={} is_started={} is_muted={}", *tab, *context, flags.audible,
               flags.muted);
    (void)be::emit(app, be::ok_event<be::BrowserAudioState>(
                            be::EventBrowserAudioState{*tab, *context, flags.audible, flags.muted}));
}

}  // namespace

// Position and other characters don't matter: "A" gives (true, false), "MA" gives (true, true),
// and "a" or an empty text gives (false, false).
AudioFlags flags_of_badge(std::string_view text) {
    return AudioFlags{text.find('A') != std::string_view::npos, text.find('M') != std::string_view::npos};
}

AudioFlags read_audio_flags(const platform::cef::RefPtr<platform::cef::Browser>& browser) {
    auto manager = platform::cef::cef_extension_manager_get_global();
    if (!manager) return {};
    std::string text;
    std::uint32_t text_color = 0;
    std::uint32_t background = 0;
    // A result of 0 means no badge was read, so the flags are the defaults, not whatever the text
    // holds.
    if (manager->action_badge(browser, shell_handler::companion_extension_id, text, text_color, background) == 0) {
        return {};
    }
    return flags_of_badge(types::ustr(text));
}

AudioStates::AudioStates(browser::events::ApplicationSource application) : m_state(std::make_shared<State>()) {
    m_state->application = std::move(application);
}

void AudioStates::handle_action_update(const platform::cef::RefPtr<platform::cef::Browser>& browser) const {
    if (!browser) {
        log::debug(log_target, "[audio] action update without owning tab; ignored");
        return;
    }
    (void)ui_thread::run_on_cef_ui([state = m_state, held = browser]() mutable {
        // The step owns a share of the state and a reference to the browser, so it can run after
        // the AudioStates object is gone. The badge is read here, not when the step is posted, so
        // it is the badge of that moment.
        update(*state, held, read_audio_flags(held));
        // Lets go of the browser inside the step, on the UI thread, instead of wherever the
        // closure is later destroyed.
        held.reset();
    });
}

void AudioStates::handle_playing_change(const platform::cef::RefPtr<platform::cef::Browser>& browser,
                                        bool playing) const {
    if (!browser) return;
    const auto host = browser->host();
    // A browser without a host counts as not muted.
    update(*m_state, browser, AudioFlags{playing, host && host->is_audio_muted()});
}

void AudioStates::forget_tab(std::string_view tab_id) const {
    std::lock_guard lock(m_state->mutex);
    // Found first and erased by iterator: the map's transparent comparison finds a string_view
    // without building a string.
    if (const auto it = m_state->flags.find(tab_id); it != m_state->flags.end()) m_state->flags.erase(it);
}

}  // namespace bc::plugins::browser::extensions::audio_state
