#include "plugins/browser/extensions/audio_state.hpp"

#include <map>
#include <mutex>
#include <string>

#include "platform/cef/engine.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/shell_handler.hpp"
#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::extensions::audio_state {
namespace {

namespace be = browser::events;

struct LastAudio {
    std::mutex mutex;
    std::map<std::string, AudioFlags, std::less<>> flags;
};

LastAudio& LAST_AUDIO() {
    static auto* last = new LastAudio();  // lives for the process
    return *last;
}

void update(const platform::cef::RefPtr<platform::cef::Browser>& browser, const AudioFlags& flags) {
    const auto tab = tabs::tab_id_of(browser);
    if (!tab) return;
    const auto context = tabs::browser_context(browser);
    if (!context) {
        log::debug(log_target, "[audio] owning tab has no context; skip");
        return;
    }
    {
        auto& last = LAST_AUDIO();
        std::lock_guard lock(last.mutex);
        const auto it = last.flags.find(*tab);
        if (it != last.flags.end() && it->second == flags) return;
        last.flags.insert_or_assign(*tab, flags);
    }
    if (!platform::shell::global_app_handle()) {
        log::error(log_target, "[audio] APP_HANDLE is not initialized");
        return;
    }
    log::debug(log_target, "[audio] tab id={} context={} is_started={} is_muted={}", *tab, *context, flags.audible,
               flags.muted);
    (void)be::emit(
        be::ok_event<be::BrowserAudioState>(be::EventBrowserAudioState{*tab, *context, flags.audible, flags.muted}));
}

}  // namespace

AudioFlags flags_of_badge(std::string_view text) {
    return AudioFlags{text.find('A') != std::string_view::npos, text.find('M') != std::string_view::npos};
}

AudioFlags read_audio_flags(const platform::cef::RefPtr<platform::cef::Browser>& browser) {
    auto manager = platform::cef::cef_extension_manager_get_global();
    if (!manager) return {};
    std::string text;
    std::uint32_t text_color = 0;
    std::uint32_t background = 0;
    if (manager->action_badge(browser, shell_handler::companion_extension_id, text, text_color, background) == 0) {
        return {};
    }
    return flags_of_badge(types::ustr(text));
}

void handle_action_update(const platform::cef::RefPtr<platform::cef::Browser>& browser) {
    if (!browser) {
        log::debug(log_target, "[audio] action update without owning tab; ignored");
        return;
    }
    (void)ui_thread::run_on_cef_ui([held = browser]() mutable {
        update(held, read_audio_flags(held));
        held.reset();
    });
}

void handle_playing_change(const platform::cef::RefPtr<platform::cef::Browser>& browser, bool playing) {
    if (!browser) return;
    const auto host = browser->host();
    update(browser, AudioFlags{playing, host && host->is_audio_muted()});
}

void forget_tab(std::string_view tab_id) {
    auto& last = LAST_AUDIO();
    std::lock_guard lock(last.mutex);
    if (const auto it = last.flags.find(tab_id); it != last.flags.end()) last.flags.erase(it);
}

namespace testing {
void reset() {
    auto& last = LAST_AUDIO();
    std::lock_guard lock(last.mutex);
    last.flags.clear();
}
}  // namespace testing

}  // namespace bc::plugins::browser::extensions::audio_state
